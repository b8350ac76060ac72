// noVNC in headless Chromium against our server: the pattern server serves
// noVNC's files over its HTTP server, the page connects over ws:// or wss://
// to the RFB port, and the canvas pixels read back from the page are compared
// with the server's framebuffer.
//
//   node run_browser_test.mjs --list
//   node run_browser_test.mjs --server PATTERN_SERVER --case NAME --workdir DIR
//
// Exit status 0 passed, 1 failed, 77 skipped (no Chromium, or no noVNC).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.RASTRA_CHROMIUM || '/usr/bin/chromium';
const NOVNC_DIR = process.env.RASTRA_NOVNC_DIR || '/usr/share/novnc';
// Debian's noVNC (1.3.0) has no ZRLE decoder; the ZRLE cases load noVNC's
// core from the npm registry's @novnc/novnc instead (same server, same page).
const NOVNC_NPM_DIR = path.join(here, 'node_modules', '@novnc', 'novnc');
const SKIP = 77;

// Encoding numbers as noVNC and the server know them.
const E = {
    raw: 0, copyRect: 1, rre: 2, hextile: 5, tight: 7, zrle: 16, tightPng: -260,
    quality0: -32, compress0: -256, cursor: -239, lastRect: -224, desktopSize: -223,
};
// Pseudo-encodings every forced list carries: the cursor shape keeps the
// pointer out of the pixels, LastRect lets Tight end an update early.
const PSEUDO = [E.cursor, E.lastRect, E.desktopSize];

// Largest JPEG error accepted, in 8-bit channel values over every channel of
// every pixel.  Measured for the pattern (sharp tile edges, glyphs and fine
// gradients: hard for JPEG) at quality level 8, which the server maps to
// quality 92 without subsampling: mean 4.70, 99th percentile 18, worst 34.
// The bounds leave room for another libjpeg or browser decoder; a swapped
// channel or a misplaced block is far outside them.
const JPEG_MEAN_MAX = 8;
const JPEG_P99_MAX = 40;

// name: [server log name, forced list, how the result is checked]
const ENCODINGS = {
    raw: { log: 'raw', list: [E.raw, ...PSEUDO], check: 'exact', count: 'raw' },
    copyrect: { log: 'raw', list: [E.copyRect, E.raw, ...PSEUDO], check: 'scroll', count: 'raw' },
    rre: { log: 'RRE', list: [E.rre, ...PSEUDO], check: 'exact', count: 'rre', blocks: true },
    hextile: { log: 'hextile', list: [E.hextile, ...PSEUDO], check: 'exact', count: 'hextile' },
    tight: { log: 'tight', list: [E.tight, E.compress0 + 6, ...PSEUDO], check: 'exact', count: 'tight', jpeg: false },
    tight_jpeg: {
        log: 'tight', list: [E.tight, E.compress0 + 6, E.quality0 + 8, ...PSEUDO], check: 'jpeg', count: 'tight',
        jpeg: true,
    },
    tightpng: { log: 'tightPng', list: [E.tightPng, E.compress0 + 6, ...PSEUDO], check: 'exact', count: 'tightpng', png: true },
    zrle: { log: 'ZRLE', list: [E.zrle, ...PSEUDO], check: 'exact', count: 'zrle', npmNovnc: true },
    tightpng_jpeg: {
        log: 'tightPng', list: [E.tightPng, E.quality0 + 8, ...PSEUDO], check: 'jpeg', count: 'tightpng', jpeg: true,
    },
};

function cases() {
    const list = [];
    for (const transport of ['ws', 'wss']) {
        for (const enc of Object.keys(ENCODINGS)) list.push(`${enc}_${transport}`);
        list.push(`input_${transport}`);
        // noVNC's own page, unchanged, as a person opens it
        list.push(`vnc_html_${transport}`);
    }
    return list;
}

function parseArgs(argv) {
    const a = {};
    for (let i = 2; i < argv.length; i++) {
        const k = argv[i];
        if (k === '--list') a.list = true;
        else if (k.startsWith('--') && i + 1 < argv.length) a[k.slice(2)] = argv[++i];
        else throw new Error(`unknown argument ${k}`);
    }
    return a;
}

function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.once('error', reject);
        s.listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, predicate, timeoutMs) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const v = await predicate();
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(50);
    }
}

// Binary PPM as written by the pattern server.
function readPpm(file) {
    const buf = fs.readFileSync(file);
    let pos = 0;
    const token = () => {
        for (;;) {
            while (/\s/.test(String.fromCharCode(buf[pos]))) pos++;
            if (buf[pos] === 0x23) {
                while (buf[pos] !== 0x0a) pos++;
                continue;
            }
            break;
        }
        const start = pos;
        while (!/\s/.test(String.fromCharCode(buf[pos]))) pos++;
        return buf.toString('latin1', start, pos);
    };
    if (token() !== 'P6') throw new Error(`${file}: not a binary PPM`);
    const width = Number(token()), height = Number(token());
    if (Number(token()) !== 255) throw new Error(`${file}: not 8-bit`);
    pos++;
    return { width, height, rgb: buf.subarray(pos, pos + width * height * 3) };
}

// Compares RGBA canvas pixels with the framebuffer.
function compare(expected, rgba) {
    const n = expected.width * expected.height;
    let differing = 0, first = -1;
    const errors = new Uint32Array(256);
    let sum = 0;
    for (let i = 0; i < n; i++) {
        let pixelDiffers = false;
        for (let c = 0; c < 3; c++) {
            const d = Math.abs(expected.rgb[i * 3 + c] - rgba[i * 4 + c]);
            errors[d]++;
            sum += d;
            if (d) pixelDiffers = true;
        }
        if (pixelDiffers) {
            differing++;
            if (first < 0) first = i;
        }
    }
    const samples = n * 3;
    let p99 = 0, seen = 0;
    for (let d = 0; d < 256; d++) {
        seen += errors[d];
        if (seen >= samples * 0.99) {
            p99 = d;
            break;
        }
    }
    let max = 0;
    for (let d = 255; d > 0; d--) {
        if (errors[d]) {
            max = d;
            break;
        }
    }
    const where = first < 0 ? '' : ` (first at ${first % expected.width},${Math.floor(first / expected.width)}: ` +
        `expected ${Array.from(expected.rgb.subarray(first * 3, first * 3 + 3))}, ` +
        `shown ${Array.from(rgba.subarray(first * 4, first * 4 + 3))})`;
    return { differing, mean: sum / samples, p99, max, where };
}

// ------------------------------------------------------------------
// The pattern server

class Server {
    constructor(exe, args, workdir) {
        this.out = [];
        this.err = '';
        this.exited = null;
        this.proc = spawn(exe, args, { cwd: workdir, stdio: ['ignore', 'pipe', 'pipe'] });
        let partial = '';
        this.proc.stdout.setEncoding('utf8');
        this.proc.stdout.on('data', (d) => {
            partial += d;
            const lines = partial.split('\n');
            partial = lines.pop();
            this.out.push(...lines);
        });
        this.proc.stderr.setEncoding('utf8');
        this.proc.stderr.on('data', (d) => (this.err += d));
        this.proc.on('exit', (code, signal) => (this.exited = { code, signal }));
        // never leave the server behind, whatever ends this script
        process.on('exit', () => {
            if (!this.exited) this.proc.kill('SIGKILL');
        });
    }
    has(line) {
        return this.out.includes(line);
    }
    lastUpdate() {
        const u = this.out.filter((l) => l.startsWith('UPDATE ')).pop();
        const counts = {};
        if (u) for (const kv of u.split(' ').slice(1)) counts[kv.split('=')[0]] = Number(kv.split('=')[1]);
        return counts;
    }
    async stop() {
        if (this.exited) return this.exited;
        this.proc.kill('SIGTERM');
        const end = Date.now() + 5000;
        while (!this.exited && Date.now() < end) await sleep(20);
        if (!this.exited) {
            this.proc.kill('SIGKILL');
            while (!this.exited) await sleep(20);
        }
        return this.exited;
    }
}

function makeCertificate(workdir) {
    const key = path.join(workdir, 'key.pem'), cert = path.join(workdir, 'cert.pem');
    const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
        '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost'], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`openssl req failed: ${r.stderr || r.error}`);
    return { key, cert };
}

// ------------------------------------------------------------------
// The page

// The harness page is handed to the browser by the test itself; it sits at
// our HTTP server's address, so everything it imports (all of noVNC) comes
// from our HTTP server.
const HARNESS = '/rastra-browser-test.html';
const HARNESS_HTML = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Rastra browser test</title></head>
<body style="margin:0"><div id="screen" style="width:100vw;height:100vh"></div>
<script type="module">
import RFB from './core/rfb.js';
window.rastra = { connected: false, disconnected: null, images: {}, copies: 0, securityFailure: null };
window.rastraConnect = (url, encodings) => {
    if (encodings) {
        // noVNC sends its own list; the test sends only the encoding under test
        RFB.prototype._sendEncodings = function () { RFB.messages.clientEncodings(this._sock, encodings); };
    }
    const rfb = new RFB(document.getElementById('screen'), url, { wsProtocols: ['binary'] });
    const display = rfb._display;
    const imageRect = display.imageRect;
    display.imageRect = function (x, y, w, h, mime, data) {
        window.rastra.images[mime] = (window.rastra.images[mime] || 0) + 1;
        return imageRect.apply(this, arguments);
    };
    // noVNC 1.3.0 sets the alpha bytes of Raw pixels from the start of its
    // receive queue instead of at the rectangle's data, so the last pixels of
    // each chunk keep the server's padding byte (0) as alpha; and a blit made
    // while images are pending copies from the start of the buffer.  Later
    // noVNC versions fix both; here every blit gets its own opaque copy.
    const blitImage = display.blitImage;
    display.blitImage = function (x, y, w, h, arr, offset, fromQueue) {
        if (!fromQueue) {
            const copy = arr.slice(offset, offset + w * h * 4);
            for (let i = 3; i < copy.length; i += 4) copy[i] = 255;
            return blitImage.call(this, x, y, w, h, copy, 0, fromQueue);
        }
        return blitImage.apply(this, arguments);
    };
    const copyImage = display.copyImage;
    display.copyImage = function (...args) {
        if (!args[6]) window.rastra.copies++;
        return copyImage.apply(this, args);
    };
    rfb.addEventListener('connect', () => { window.rastra.connected = true; });
    rfb.addEventListener('disconnect', (e) => { window.rastra.disconnected = { clean: e.detail.clean }; });
    rfb.addEventListener('securityfailure', (e) => { window.rastra.securityFailure = e.detail.reason || 'yes'; });
    window.rastraRfb = rfb;
};
window.rastraLoaded = true;
</script></body></html>
`;

// The RGBA pixels of noVNC's framebuffer canvas (the one of the screen's size).
async function canvasPixels(page, width, height) {
    const b64 = await page.evaluate(([w, h]) => {
        const c = Array.from(document.querySelectorAll('canvas')).find((e) => e.width === w && e.height === h);
        if (!c) return null;
        const data = c.getContext('2d').getImageData(0, 0, w, h).data;
        let s = '';
        for (let i = 0; i < data.length; i += 0x8000) s += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
        return btoa(s);
    }, [width, height]);
    return b64 === null ? null : new Uint8Array(Buffer.from(b64, 'base64'));
}

// Waits until the canvas matches the framebuffer exactly; returns the last
// comparison.
async function waitForExactPicture(page, expected, timeoutMs, goodEnough = (r) => r.differing === 0) {
    const end = Date.now() + timeoutMs;
    let last = null;
    for (;;) {
        const px = await canvasPixels(page, expected.width, expected.height);
        if (px) {
            last = compare(expected, px);
            if (goodEnough(last)) return last;
        }
        if (Date.now() > end) return last;
        await sleep(100);
    }
}

// ------------------------------------------------------------------

async function run(args) {
    const name = args.case;
    const m = /^(.*)_(ws|wss)$/.exec(name || '');
    if (!m || !cases().includes(name)) throw new Error(`unknown case ${name}`);
    const [, kind, transport] = m;
    const enc = ENCODINGS[kind];

    if (!fs.existsSync(CHROMIUM)) {
        console.log(`SKIP: no Chromium at ${CHROMIUM} (scripts/install-browser.sh installs it)`);
        return SKIP;
    }
    if (!fs.existsSync(path.join(NOVNC_DIR, 'core', 'rfb.js'))) {
        console.log(`SKIP: no noVNC in ${NOVNC_DIR} (scripts/install-browser.sh installs it)`);
        return SKIP;
    }
    let chromium;
    try {
        ({ chromium } = await import(path.join(here, 'node_modules', 'playwright-core', 'index.mjs')));
    } catch (e) {
        throw new Error(`playwright-core is missing from ${here}/node_modules: run scripts/install-browser.sh (${e.message})`);
    }

    const workdir = args.workdir;
    fs.rmSync(workdir, { recursive: true, force: true });
    fs.mkdirSync(workdir, { recursive: true });
    const dump = path.join(workdir, 'fb.ppm');
    const rfbPort = await freePort();
    const httpPort = await freePort();
    let novncDir = NOVNC_DIR;
    if (enc && enc.npmNovnc) {
        novncDir = NOVNC_NPM_DIR;
        if (!fs.existsSync(path.join(novncDir, 'core', 'decoders', 'zrle.js')))
            throw new Error(`no @novnc/novnc with a ZRLE decoder in ${novncDir}: run scripts/install-browser.sh`);
    }
    const serverArgs = ['-port', String(rfbPort), '-httpdir', novncDir, '-httpport', String(httpPort), '-dump', dump];
    if (transport === 'wss') {
        const { key, cert } = makeCertificate(workdir);
        serverArgs.push('-tls', key, cert);
    }
    if (kind === 'input') serverArgs.push('-input');
    if (enc && enc.check === 'scroll') serverArgs.push('-scroll');
    if (enc && enc.blocks) serverArgs.push('-blocks');

    const server = new Server(args.server, serverArgs, workdir);
    let browser = null;
    const consoleLines = [];
    const failures = [];
    try {
        await waitFor('the server to listen', () => server.has(`READY ${rfbPort}`) || server.exited, 10000);
        if (server.exited) throw new Error(`server exited early: ${JSON.stringify(server.exited)}`);
        await waitFor('the first dump', () => server.has(`DUMPED ${dump}`), 5000);
        let expected = readPpm(dump);

        browser = await chromium.launch({
            executablePath: CHROMIUM,
            // the certificate is self-signed: accepted for this test only
            args: ['--no-sandbox', '--ignore-certificate-errors', '--disable-gpu',
                // the harness page comes from the test, not from an address, and would
                // count as public: allow it to reach loopback
                '--disable-features=LocalNetworkAccessChecks'],
        });
        const context = await browser.newContext({
            ignoreHTTPSErrors: true,
            viewport: { width: expected.width + 40, height: expected.height + 80 },
        });
        const page = await context.newPage();
        page.on('console', (msg) => consoleLines.push(`console ${msg.type()}: ${msg.text()}`));
        page.on('pageerror', (e) => consoleLines.push(`page error: ${e.message}`));
        const origin = `http://127.0.0.1:${httpPort}`;
        const wsUrl = `${transport}://127.0.0.1:${rfbPort}/websockify`;

        if (kind === 'vnc_html') {
            // the unchanged page, as the demo's users open it
            const query = `host=127.0.0.1&port=${rfbPort}&autoconnect=true&encrypt=${transport === 'wss' ? 1 : 0}` +
                '&reconnect=false&resize=off&quality=9';
            await page.goto(`${origin}/vnc.html?${query}`);
            // the page's defaults ask for Tight with JPEG: within the JPEG bounds
            const withinJpeg = (r) => r.mean <= JPEG_MEAN_MAX && r.p99 <= JPEG_P99_MAX;
            const got = await waitForExactPicture(page, expected, 10000, withinJpeg);
            if (!got) failures.push('vnc.html never showed a canvas of the screen size');
            else if (!withinJpeg(got))
                failures.push(`vnc.html: picture too far off: mean ${got.mean.toFixed(2)}, 99th percentile ${got.p99}`);
            else console.log(`vnc.html error: mean ${got.mean.toFixed(2)}, 99th percentile ${got.p99}, worst ${got.max}`);
        } else {
            await harnessPage(page, origin);
            const list = enc ? enc.list : ENCODINGS.raw.list;
            await page.evaluate(([url, l]) => window.rastraConnect(url, l), [wsUrl, list]);
            await waitFor('noVNC to connect', () => page.evaluate(() => window.rastra.connected ||
                window.rastra.disconnected), 10000);
            if (!(await page.evaluate(() => window.rastra.connected))) throw new Error('noVNC did not connect');
            if (enc) await checkEncoding(page, server, enc, expected, dump, failures);
            else await checkInput(page, server, expected, failures);
        }
        checkTransport(server, transport, failures);
    } catch (e) {
        failures.push(e.message);
    } finally {
        if (browser) await browser.close().catch(() => {});
        const st = await server.stop();
        fs.writeFileSync(path.join(workdir, 'server.log'), server.err);
        fs.writeFileSync(path.join(workdir, 'server.out'), server.out.join('\n') + '\n');
        fs.writeFileSync(path.join(workdir, 'console.log'), consoleLines.join('\n') + '\n');
        if (st.code !== 0) failures.push(`server exit ${JSON.stringify(st)}`);
        for (const f of fetchErrors) failures.push(`HTTP request failed: ${f}`);
        if (/ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:/.test(server.err)) failures.push('sanitizer report in the server log');
    }
    if (failures.length) {
        console.log(`FAIL ${name}`);
        for (const f of failures) console.log(`  ${f}`);
        console.log('--- browser console');
        console.log(consoleLines.slice(-30).join('\n'));
        console.log('--- server log (tail)');
        console.log(server.err.split('\n').slice(-40).join('\n'));
        return 1;
    }
    console.log(`PASS ${name}`);
    return 0;
}

// Requests to our HTTP server that failed (the case fails with them).
const fetchErrors = [];

async function harnessPage(page, origin) {
    // Everything the page asks of our HTTP server goes through here, one
    // request at a time: the server serves one connection at a time and drops
    // a connection whose request has not arrived yet when another one comes
    // in, which a browser's parallel requests run into (the vnc_html cases
    // load noVNC without this help).  Our server also sends no Content-Type
    // for plain files, and Chromium refuses a module script without a
    // JavaScript one: the bytes still come from our server, only the missing
    // header is added.
    let queue = Promise.resolve();
    await page.route(`${origin}/**`, (route) => {
        queue = queue.then(async () => {
            let response;
            try {
                response = await route.fetch();
            } catch (e) {
                fetchErrors.push(`${route.request().url()}: ${e.message.split('\n')[0]}`);
                await route.abort().catch(() => {});
                return;
            }
            const headers = response.headers();
            if (!headers['content-type'] && route.request().url().split('?')[0].endsWith('.js'))
                headers['content-type'] = 'text/javascript';
            await route.fulfill({ response, headers }).catch(() => {});
        });
        return queue;
    });
    // the harness page itself (a later route takes precedence)
    await page.route(`${origin}${HARNESS}`, (route) =>
        route.fulfill({ status: 200, contentType: 'text/html', body: HARNESS_HTML }));
    await page.goto(`${origin}${HARNESS}`);
    await waitFor('noVNC to load', () => page.evaluate(() => window.rastraLoaded === true), 10000);
}

function checkTransport(server, transport, failures) {
    const log = server.err;
    if (transport === 'wss') {
        if (!log.includes('Got TLS/SSL WebSockets connection')) failures.push('no TLS WebSockets connection in the server log');
        if (!log.includes("Got 'wss' WebSockets handshake")) failures.push("no 'wss' handshake in the server log");
    } else if (!log.includes("Got 'ws' WebSockets handshake")) {
        failures.push("no 'ws' handshake in the server log");
    }
}

async function checkEncoding(page, server, enc, expected, dump, failures) {
    if (enc.check === 'scroll') {
        await waitFor('the scroll', () => server.has('SCROLLED'), 10000);
        expected = readPpm(dump);
    }
    if (enc.check === 'jpeg') {
        // wait for the whole screen to have come, then for the JPEG to settle
        await waitFor('JPEG rectangles', () => page.evaluate(() => window.rastra.images['image/jpeg'] > 0), 10000);
        await sleep(500);
        const px = await canvasPixels(page, expected.width, expected.height);
        const r = compare(expected, px);
        console.log(`JPEG error: mean ${r.mean.toFixed(2)}, 99th percentile ${r.p99}, worst ${r.max}, ` +
            `${r.differing} of ${expected.width * expected.height} pixels differ`);
        if (r.mean > JPEG_MEAN_MAX || r.p99 > JPEG_P99_MAX)
            failures.push(`JPEG picture too far off: mean ${r.mean.toFixed(2)} (max ${JPEG_MEAN_MAX}), ` +
                `99th percentile ${r.p99} (max ${JPEG_P99_MAX})`);
        if (r.differing === 0) failures.push('picture is exact: JPEG was not in play');
    } else {
        const r = await waitForExactPicture(page, expected, 10000);
        if (!r) failures.push('no canvas of the screen size');
        else if (r.differing) failures.push(`${r.differing} pixels differ${r.where}`);
    }
    const state = await page.evaluate(() => window.rastra);
    if (enc.jpeg === false && state.images['image/jpeg']) failures.push('JPEG rectangles arrived without a quality level');
    if (enc.png && !state.images['image/png']) failures.push('no PNG rectangle arrived');
    if (enc.check === 'scroll' && state.copies < 1) failures.push('noVNC drew no CopyRect');

    // the server used the encoding under test, and nothing else, for pixels
    const log = server.err;
    const used = [...log.matchAll(/Using (\S+) encoding for client/g)].map((x) => x[1]);
    if (used.length !== 1 || used[0] !== enc.log)
        failures.push(`server log says "Using ${used.join(', ') || 'nothing'}"; expected "Using ${enc.log} encoding for client"`);
    if (/Switching from|Sticking with|Defaulting to/.test(log)) failures.push('the server changed or defaulted its encoding');
    const counts = server.lastUpdate();
    for (const k of ['raw', 'rre', 'corre', 'hextile', 'zlib', 'tight', 'tightpng', 'ultra', 'zrle', 'zywrle']) {
        if (k === enc.count ? !(counts[k] > 0) : counts[k] > 0)
            failures.push(`rectangles sent: ${JSON.stringify(counts)}; expected ${enc.count} only`);
    }
    if (enc.check === 'scroll' && !(counts.copyrect > 0)) failures.push('the server sent no CopyRect');
}

async function checkInput(page, server, expected, failures) {
    const first = await waitForExactPicture(page, expected, 10000);
    if (!first || first.differing) failures.push('the picture did not arrive');
    const box = await page.evaluate(([w, h]) => {
        const c = Array.from(document.querySelectorAll('canvas')).find((e) => e.width === w && e.height === h);
        const r = c.getBoundingClientRect();
        return { x: r.left, y: r.top };
    }, [expected.width, expected.height]);
    await page.mouse.move(box.x + 50, box.y + 40);
    await page.mouse.down();
    await page.mouse.move(box.x + 70, box.y + 45, { steps: 2 });
    await page.mouse.up();
    await page.mouse.click(box.x + 20, box.y + 30, { button: 'right' });
    await page.keyboard.type('az');
    await page.keyboard.press('Shift+A');
    await page.keyboard.press('Enter');
    const wanted = [
        'POINTER 1 50 40', 'POINTER 1 70 45', 'POINTER 0 70 45', 'POINTER 4 20 30', 'POINTER 0 20 30',
        'KEY down 0x61', 'KEY up 0x61', 'KEY down 0x7a', 'KEY up 0x7a',
        'KEY down 0xffe1', 'KEY down 0x41', 'KEY up 0x41', 'KEY up 0xffe1',
        'KEY down 0xff0d', 'KEY up 0xff0d',
    ];
    try {
        await waitFor('the input events', () => wanted.every((l) => server.has(l)), 5000);
    } catch {
        const missing = wanted.filter((l) => !server.has(l));
        failures.push(`events missing at the server: ${missing.join('; ')}`);
    }
    // in the order they were made
    const seen = server.out.filter((l) => wanted.includes(l));
    const order = wanted.map((l) => seen.indexOf(l));
    const pairs = [[0, 2], [5, 6], [6, 7], [7, 8], [9, 10], [10, 11], [11, 12], [13, 14]];
    for (const [a, b] of pairs)
        if (order[a] >= 0 && order[b] >= 0 && order[a] > order[b]) failures.push(`"${wanted[a]}" came after "${wanted[b]}"`);
}

const args = parseArgs(process.argv);
if (args.list) {
    console.log(cases().join('\n'));
    process.exit(0);
}
run(args).then((code) => process.exit(code), (e) => {
    console.log(`FAIL ${args.case}: ${e.stack || e}`);
    process.exit(1);
});
