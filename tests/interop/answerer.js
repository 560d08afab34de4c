// A stand-in for the agent, run in a second headless Chromium: it answers the viewer's offer with the
// simulated display's test picture as H.264 video (drawn here the way the simulated computer draws it,
// on the luma scale only) and answers "ping" with "pong" on the control channel. It proves the viewer
// page and the harness against a peer nobody here wrote.
window.answerer = (() => {
    let connection = null;
    let frame = 0;
    let channel = null;

    // The test picture: a strip of 32 black or white cells (frame number, then source number, 16 bits
    // each, most significant bit first), a grey gradient below it, a white box moving right.
    function draw(context, width, height, source) {
        const grey = (luma) => { const v = Math.round((luma - 16) * 255 / 219); return `rgb(${v},${v},${v})`; };
        const strip = Math.max(1, Math.floor(height / 8));
        const code = (((frame & 0xffff) << 16) | (source & 0xffff)) >>> 0;
        for (let i = 0; i < 32; ++i) {
            const x0 = Math.floor(i * width / 32), x1 = Math.floor((i + 1) * width / 32);
            context.fillStyle = grey((code >>> (31 - i)) & 1 ? 235 : 16);
            context.fillRect(x0, 0, x1 - x0, strip);
        }
        for (let y = strip; y < height; ++y) {
            context.fillStyle = grey(32 + Math.floor((y - strip) * 160 / Math.max(1, height - strip)));
            context.fillRect(0, y, width, 1);
        }
        const box = Math.max(2, Math.floor(height / 6));
        const step = Math.max(1, Math.floor(width / 120));
        const boxX = (frame * step) % Math.max(1, width - box);
        const boxY = Math.min(height - box, Math.max(strip, Math.floor(height / 2) - Math.floor(box / 2)));
        context.fillStyle = grey(235);
        context.fillRect(boxX, boxY, Math.min(box, width - boxX), box);
        frame += 1;
    }

    const gathered = () => new Promise((resolve) => {
        if (connection.iceGatheringState === 'complete') return resolve();
        connection.addEventListener('icegatheringstatechange', () => {
            if (connection.iceGatheringState === 'complete') resolve();
        });
    });

    return {
        async answer(offer, source) {
            const canvas = document.createElement('canvas');
            canvas.width = 640;
            canvas.height = 360;
            const context = canvas.getContext('2d');
            draw(context, canvas.width, canvas.height, source);
            setInterval(() => draw(context, canvas.width, canvas.height, source), 33);
            const track = canvas.captureStream(30).getVideoTracks()[0];

            connection = new RTCPeerConnection({iceServers: []});
            connection.addEventListener('datachannel', (event) => {
                channel = event.channel;
                channel.addEventListener('message', (message) => {
                    const request = JSON.parse(message.data);
                    if (request.type === 'ping') channel.send(JSON.stringify({type: 'pong', time: request.time}));
                });
            });
            await connection.setRemoteDescription({type: 'offer', sdp: offer});
            const transceiver = connection.getTransceivers().find((t) => t.receiver.track.kind === 'video');
            transceiver.direction = 'sendonly';
            await transceiver.sender.replaceTrack(track);
            const codecs = RTCRtpSender.getCapabilities('video').codecs;
            const isH264 = (codec) => codec.mimeType.toLowerCase() === 'video/h264';
            transceiver.setCodecPreferences([...codecs.filter(isH264), ...codecs.filter((c) => !isH264(c))]);
            await connection.setLocalDescription(await connection.createAnswer());
            await gathered();
            return connection.localDescription.sdp;
        },

        state() {
            return {channel: channel ? channel.readyState : 'none',
                    ice: connection ? connection.iceConnectionState : 'none',
                    connection: connection ? connection.connectionState : 'none'};
        },
    };
})();
