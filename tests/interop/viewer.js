// The viewer's side of the interop test, run in headless Chromium: it makes the offer a phone viewer
// makes (receive-only video and the control channel), takes the answer, and reports what arrived. The
// harness evaluates `viewer.<step>()` over the DevTools pipe; every step returns plain JSON values.
window.viewer = (() => {
    let connection = null;
    let control = null;
    let video = null;
    let heartbeat = null;
    const replies = [];
    const listeners = [];

    // Resolves once ICE gathering is complete: the offer carries its candidates, nothing trickles.
    const gathered = () => new Promise((resolve) => {
        if (connection.iceGatheringState === 'complete') return resolve();
        connection.addEventListener('icegatheringstatechange', () => {
            if (connection.iceGatheringState === 'complete') resolve();
        });
    });

    const within = (promise, milliseconds, what) => Promise.race([
        promise,
        new Promise((_, reject) => setTimeout(() => reject(new Error(what + ' did not happen in time')), milliseconds)),
    ]);

    return {
        // The offer SDP: video to receive, H.264 first as the agent's encoder sends it, and the
        // ordered, reliable control channel.
        async offer(label) {
            connection = new RTCPeerConnection({iceServers: []});
            const transceiver = connection.addTransceiver('video', {direction: 'recvonly'});
            const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
            const isH264 = (codec) => codec.mimeType.toLowerCase() === 'video/h264';
            transceiver.setCodecPreferences([...codecs.filter(isH264), ...codecs.filter((c) => !isH264(c))]);
            connection.addEventListener('track', (event) => {
                video = document.createElement('video');
                video.muted = true;
                video.playsInline = true;
                video.srcObject = new MediaStream([event.track]);
                document.body.appendChild(video);
                video.play().catch(() => {});
            });
            control = connection.createDataChannel(label || 'quendrift-control');
            control.addEventListener('message', (event) => {
                let message = null;
                try { message = JSON.parse(event.data); } catch (error) { message = {unreadable: String(event.data)}; }
                replies.push(message);
                for (const listener of listeners.splice(0)) listener();
            });
            await connection.setLocalDescription(await connection.createOffer());
            await within(gathered(), 10000, 'ICE gathering');
            return connection.localDescription.sdp;
        },

        async answer(sdp) {
            await connection.setRemoteDescription({type: 'answer', sdp});
            return true;
        },

        // The channel's and the connection's states and every control message received, in order.
        state() {
            return {
                channel: control ? control.readyState : 'none',
                ice: connection ? connection.iceConnectionState : 'none',
                connection: connection ? connection.connectionState : 'none',
                replies,
            };
        },

        // Resolves once the control channel is open; fails when it is not in time or when the
        // connection fails first (a refused certificate, ICE giving up).
        async opened(milliseconds) {
            if (control.readyState === 'open') return true;
            const open = new Promise((resolve, reject) => {
                control.addEventListener('open', resolve, {once: true});
                connection.addEventListener('connectionstatechange', () => {
                    if (connection.connectionState === 'failed') reject(new Error('the connection failed'));
                });
            });
            await within(open, milliseconds, 'the control channel opening');
            return true;
        },

        // Sends a ping on the control channel; resolves with the time it carried and the first pong after it.
        async ping(milliseconds) {
            const first = replies.length;
            const time = Date.now();
            control.send(JSON.stringify({type: 'ping', time}));
            const pong = () => replies.slice(first).find((r) => r.type === 'pong');
            while (!pong()) await within(new Promise((resolve) => listeners.push(resolve)), milliseconds, 'a pong');
            return {sent: time, reply: pong()};
        },

        // Pings every `milliseconds` from now on, as a watching phone viewer does: the agent ends a
        // viewer that stays silent, so a stream that outlives its liveness limit proves the heartbeat.
        heartbeat(milliseconds) {
            if (heartbeat) clearInterval(heartbeat);
            heartbeat = setInterval(() => {
                if (control && control.readyState === 'open')
                    control.send(JSON.stringify({type: 'ping', version: 1, time: Date.now()}));
            }, milliseconds);
            return true;
        },

        async framesDecoded() {
            let frames = 0;
            (await connection.getStats()).forEach((entry) => {
                if (entry.type === 'inbound-rtp' && entry.kind === 'video') frames = entry.framesDecoded || 0;
            });
            return frames;
        },

        async codec() {
            let name = '';
            (await connection.getStats()).forEach((entry) => {
                if (entry.type === 'codec' && entry.mimeType && entry.mimeType.startsWith('video/')) name = entry.mimeType;
            });
            return name;
        },

        // The picture on screen now, drawn to a canvas at the video's own size, as limited-range luma
        // (the encoder's scale: black 16, white 235), base64-encoded row after row.
        picture() {
            if (!video || !video.videoWidth) return {width: 0, height: 0, luma: ''};
            const canvas = document.createElement('canvas');
            canvas.width = video.videoWidth;
            canvas.height = video.videoHeight;
            const context = canvas.getContext('2d', {willReadFrequently: true});
            context.drawImage(video, 0, 0);
            const rgba = context.getImageData(0, 0, canvas.width, canvas.height).data;
            const luma = new Uint8Array(canvas.width * canvas.height);
            for (let i = 0, p = 0; i < luma.length; ++i, p += 4)
                luma[i] = Math.round(16 + (65.738 * rgba[p] + 129.057 * rgba[p + 1] + 25.064 * rgba[p + 2]) / 256);
            let text = '';
            for (let i = 0; i < luma.length; i += 0x8000)
                text += String.fromCharCode.apply(null, luma.subarray(i, i + 0x8000));
            return {width: canvas.width, height: canvas.height, luma: btoa(text)};
        },

        close() {
            if (heartbeat) clearInterval(heartbeat);
            heartbeat = null;
            if (connection) connection.close();
            return true;
        },
    };
})();
