#pragma once

#include <string>

namespace quendrift::testing {

// The browser guest's page that the fake signaling server serves at "/collab/": one HTML document with
// its script. It reads the room and the guest token from the fragment, joins the room with a name and a
// WebRTC offer (a receive-only video and the "quendrift-guest" channel), waits for the agent's answer,
// shows the shared screen, draws the agent's pointer, the frozen picture and the marks, and sends its
// own pointer and marks. Tests drive it through `window.guest` (state, counts, `join`, `mark`,
// `pointer`).
const std::string& guestPageHtml();

}  // namespace quendrift::testing
