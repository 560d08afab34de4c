#pragma once

#include "core/JsonCoding.hpp"

#include <optional>
#include <string>

namespace quendrift::tools {

// The test viewer's typed pointer and keyboard commands, one a line, as the "input" messages they send. Positions
// are in the video picture, 0…1 from the left and top edges; moves and scroll amounts in points and
// pixels, positive to the right and down for moves, towards the top and left of the content for scroll.
//
//   click X Y [right] [double]    a click (left unless "right"; "double" makes it a double click)
//   press X Y [right]             a button held down there
//   release                       the held button let go
//   position X Y                  the pointer moved there
//   move DX DY                    the pointer moved by (a drag while a button is held)
//   scroll DY [DX] [at X Y]       a scroll by pixels, at the pointer or at X Y
//   key NAME [shift] [ctrl] [alt] [meta]   a named key ("a", "7", "enter", "left" …) with modifiers
//   type TEXT                     the rest of the line typed as text
//   language ko|en|toggle         the keyboard layout switched to Korean, English or the other one
//
// nullopt, with the reason in `why`, for a line that is none of these.
std::optional<Json> inputCommand(const std::string& line, std::string& why);

// The help the viewer prints for the commands.
extern const char* const inputCommandHelp;

}  // namespace quendrift::tools
