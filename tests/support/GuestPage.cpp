/*
 * Keeps the guest's page in one string literal and hands out a reference to it. In the page's
 * script, submitting the form calls `guest.join`, which posts an offer and leaves `poll` running.
 * `poll` asks for the guest's view about twice a second, applies the owner's answer once, and
 * closes the connection when the room or the channel ends. Messages on the channel go through
 * `receive`, which changes the shared `guest` object and has `draw` repaint the canvas from it.
 * Tests read that same object, so a renamed field or state breaks them as well as the page.
 */
#include "support/GuestPage.hpp"

namespace quendrift::testing {

// The script moves `guest.state` from "idle" to "joining" when `join` starts and to "waiting" once
// the server has taken the offer; "answered", "open" and "ended" follow from `poll` and the
// channel. The form submits only while the state is "idle", so a second press cannot join twice.
// When a join fails, `join` returns false and leaves the reason in `guest.error`; the form's
// handler then sets "idle" again and shows the form for another try. A test that calls
// `guest.join` directly bypasses that handler, so after a failure the state stays "joining".
const std::string& guestPageHtml() {
    // The literal ends only at its own delimiter, so quotes and backslashes in the page need no
    // escaping. A fragment "#r1.abc" gives room "r1" and token "abc". The offer is posted once,
    // with no later candidates, so `join` first waits for gathering to complete, at most 3
    // seconds. Positions travel as fractions of the picture: a click 200 pixels into an 800 pixel
    // wide image is sent as 0.25 and drawn at 100 on a 400 pixel wide canvas. A mark counts only
    // for the frame now frozen, so one that names another frame is dropped.
    static const std::string page = R"html(<!doctype html>
<html lang="ko">
<head>
<meta charset="utf-8">
<title>Quendrift guest</title>
<style>
  body { margin: 0; background: #111; color: #eee; font: 14px sans-serif; }
  #stage { position: relative; display: inline-block; }
  #screen, #frozen { max-width: 100vw; display: block; }
  #frozen { display: none; }
  #marks { position: absolute; inset: 0; pointer-events: none; }
  #status { padding: 6px; }
  #entry { padding: 0 6px 6px; }
  #entry[hidden] { display: none; }
  #entry input { font: inherit; width: 14em; }
  #entry button { font: inherit; }
</style>
</head>
<body>
<div id="status">연결 준비 중</div>
<form id="entry" hidden>
  <label for="name">이름</label>
  <input id="name" name="name" autocomplete="nickname" maxlength="64" required>
  <button id="join" type="submit" disabled>참여</button>
</form>
<div id="stage">
  <video id="screen" autoplay muted playsinline></video>
  <img id="frozen" alt="">
  <canvas id="marks"></canvas>
</div>
<script>
"use strict";
(() => {
  const [room, token] = location.hash.slice(1).split(".");
  const api = location.origin + "/collab/v1/rooms/" + room;
  const headers = { "Authorization": "Bearer " + token, "Content-Type": "application/json" };
  const video = document.getElementById("screen");
  const frozenImage = document.getElementById("frozen");
  const canvas = document.getElementById("marks");
  const statusLine = document.getElementById("status");
  const guest = window.guest = {
    state: "idle", frames: 0, framesWhileFrozen: 0, frozen: null, marks: [], pointer: null, received: [],
    ended: false, error: null, callInvite: null,
  };
  let channel = null;

  function show(text) { statusLine.textContent = text; }
  function draw() {
    const shown = guest.frozen ? frozenImage : video;
    canvas.width = shown.clientWidth; canvas.height = shown.clientHeight;
    const g = canvas.getContext("2d");
    g.clearRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = "#f80";
    for (const m of guest.marks) { g.beginPath(); g.arc(m.x * canvas.width, m.y * canvas.height, 6, 0, 7); g.fill(); }
    if (guest.pointer) {
      g.fillStyle = "#0af";
      g.beginPath(); g.arc(guest.pointer.x * canvas.width, guest.pointer.y * canvas.height, 5, 0, 7); g.fill();
    }
  }
  function countFrames() {
    video.requestVideoFrameCallback(() => {
      if (guest.frozen) guest.framesWhileFrozen++; else guest.frames++;
      countFrames();
    });
  }
  function receive(message) {
    guest.received.push(message.type);
    switch (message.type) {
      case "pointer": guest.pointer = { x: message.x, y: message.y }; break;
      case "mark": if (message.frame === guest.frozen) guest.marks.push({ x: message.x, y: message.y }); break;
      case "freeze":
        guest.frozen = message.frame; guest.marks = []; guest.pointer = null;
        frozenImage.src = "data:image/jpeg;base64," + message.jpeg;
        frozenImage.style.display = "block"; video.style.display = "none";
        break;
      case "live":
        guest.frozen = null; guest.marks = [];
        frozenImage.style.display = "none"; video.style.display = "block";
        break;
      case "clear": guest.marks = []; guest.pointer = null; break;
      case "callInvite": guest.callInvite = message.url; break;
    }
    draw();
  }
  function send(message) {
    if (!channel || channel.readyState !== "open") return false;
    channel.send(JSON.stringify(message));
    return true;
  }
  guest.pointer = null;
  guest.sendPointer = (x, y) => send({ type: "pointer", x, y });
  guest.mark = (x, y) => guest.frozen !== null && send({ type: "mark", frame: guest.frozen, x, y });

  async function poll(pc) {
    let answered = false;
    while (!guest.ended) {
      const reply = await fetch(api + "/guest", { headers });
      if (!reply.ok) { guest.ended = true; break; }
      const view = await reply.json();
      if (view.state === "closed") { guest.ended = true; break; }
      if (!answered && typeof view.answer === "string") {
        answered = true;
        await pc.setRemoteDescription({ type: "answer", sdp: view.answer });
        guest.state = "answered";
      }
      await new Promise(resolve => setTimeout(resolve, 500));
    }
    guest.state = "ended";
    show("공유가 끝났습니다.");
    pc.close();
  }

  guest.join = async (name) => {
    try {
      guest.state = "joining";
      const pc = new RTCPeerConnection({ iceServers: [] });
      channel = pc.createDataChannel("quendrift-guest");
      channel.onopen = () => { guest.state = "open"; show("화면을 보고 있습니다."); };
      channel.onclose = () => { guest.ended = true; };
      channel.onmessage = event => { try { receive(JSON.parse(event.data)); } catch (e) {} };
      pc.addTransceiver("video", { direction: "recvonly" });
      pc.ontrack = event => {
        video.srcObject = event.streams[0] || new MediaStream([event.track]);
        video.play().catch(() => {});
        countFrames();
      };
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise(resolve => {
        if (pc.iceGatheringState === "complete") return resolve();
        pc.addEventListener("icegatheringstatechange", () => { if (pc.iceGatheringState === "complete") resolve(); });
        setTimeout(resolve, 3000);
      });
      const joined = await fetch(api + "/join", {
        method: "POST", headers, body: JSON.stringify({ name, offer: pc.localDescription.sdp }),
      });
      if (!joined.ok) throw new Error("join refused: " + joined.status);
      guest.state = "waiting";
      show("승인을 기다리는 중입니다.");
      poll(pc);
      return true;
    } catch (e) {
      guest.error = String(e);
      return false;
    }
  };
  video.addEventListener("mousemove", event => {
    const box = video.getBoundingClientRect();
    guest.sendPointer((event.clientX - box.left) / box.width, (event.clientY - box.top) / box.height);
  });
  frozenImage.addEventListener("click", event => {
    const box = frozenImage.getBoundingClientRect();
    guest.mark((event.clientX - box.left) / box.width, (event.clientY - box.top) / box.height);
  });
  // The guest names themselves and joins with the button: the link carries only the room and its token.
  const entry = document.getElementById("entry");
  const nameField = document.getElementById("name");
  const joinButton = document.getElementById("join");
  if (!room || !token) {
    show("초대 링크가 올바르지 않습니다.");
  } else {
    entry.hidden = false;
    show("이름을 입력하고 참여를 누르세요.");
    nameField.focus();
    nameField.addEventListener("input", () => { joinButton.disabled = nameField.value.trim() === ""; });
    entry.addEventListener("submit", async event => {
      event.preventDefault();
      const name = nameField.value.trim();
      if (!name || guest.state !== "idle") return;
      entry.hidden = true;
      show("참여하는 중입니다.");
      if (!await guest.join(name)) {
        guest.state = "idle";
        entry.hidden = false;
        show("참여하지 못했습니다. 다시 시도하세요.");
      }
    });
  }
})();
</script>
</body>
</html>
)html";
    // The string is built on the first call and lives until the program ends, so callers may keep
    // the reference. The text holds Korean as UTF-8, matching the charset the page declares;
    // saving this source in another encoding would garble it.
    return page;
}

}  // namespace quendrift::testing
