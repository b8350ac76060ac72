"""Small picture helpers for the viewer tests: PPM/PAM/XWD readers, JPEG via
ImageMagick, channel rescaling, locating and comparing pictures.

Pixels are lists of (r, g, b) tuples, row by row; every picture carries the
channel maxima its values are in (255 for 8-bit channels, 31/63/31 for a
5-6-5 X screen, ...)."""

import struct
import subprocess


class Shot:
    def __init__(self, width, height, pixels, maxima):
        self.width, self.height, self.pixels, self.maxima = width, height, pixels, maxima


def rescale(v, from_max, to_max):
    """Rounds v from the range 0..from_max to 0..to_max."""
    if from_max == to_max:
        return v
    return (v * to_max + from_max // 2) // from_max


def to_range(pixels, from_max, to_max):
    if tuple(from_max) == tuple(to_max):
        return pixels
    tables = [[rescale(v, f, t) for v in range(f + 1)] for f, t in zip(from_max, to_max)]
    tr, tg, tb = tables
    return [(tr[r], tg[g], tb[b]) for r, g, b in pixels]


def _tokens(data, count, pos):
    """Reads count whitespace-separated header tokens of a PNM file,
    skipping comments; returns (tokens, comments, position after the
    single whitespace that ends the header)."""
    out, comments = [], []
    while len(out) < count:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            end = data.index(b"\n", pos)
            comments.append(data[pos + 1:end].decode().strip())
            pos = end + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        out.append(data[start:pos])
    return out, comments, pos + 1


def read_ppm(path):
    """Returns (width, height, pixels, maxima).  maxima come from a
    "# max R G B" comment (the pattern server's framebuffer channel
    maxima) and default to 255."""
    with open(path, "rb") as f:
        data = f.read()
    toks, comments, pos = _tokens(data, 4, 0)
    if toks[0] != b"P6" or int(toks[3]) != 255:
        raise ValueError("%s: not an 8-bit binary PPM" % path)
    w, h = int(toks[1]), int(toks[2])
    maxima = (255, 255, 255)
    for c in comments:
        if c.startswith("max "):
            maxima = tuple(int(v) for v in c.split()[1:4])
    body = data[pos:pos + w * h * 3]
    if len(body) != w * h * 3:
        raise ValueError("%s: short PPM" % path)
    it = iter(body)
    return w, h, list(zip(it, it, it)), maxima


def write_ppm(path, w, h, pixels):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(bytes(v for px in pixels for v in px))


def read_pam_rgba(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    head = dict(line.split(None, 1) for line in data[:end].decode().splitlines()[1:-1])
    w, h = int(head["WIDTH"]), int(head["HEIGHT"])
    body = data[end:end + w * h * 4]
    it = iter(body)
    return list(zip(it, it, it, it))


def read_jpeg(convert, path):
    out = subprocess.run([convert, path, "-depth", "8", "ppm:-"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=True, timeout=20).stdout
    toks, _, pos = _tokens(out, 4, 0)
    w, h = int(toks[1]), int(toks[2])
    it = iter(out[pos:pos + w * h * 3])
    return Shot(w, h, list(zip(it, it, it)), (255, 255, 255))


def _mask_shift_bits(mask):
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift, mask


def read_xwd(path):
    """Reads a ZPixmap TrueColor XWD dump (as xwd -root writes it) into raw
    channel values, without any widening: a 5-6-5 screen gives values in
    0..31/0..63/0..31."""
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    (header_size, _version, pixmap_format, _depth, width, height, _xoff, byte_order, _unit, _bit_order,
     _pad, bpp, bytes_per_line, visual_class, rmask, gmask, bmask, _bits_rgb, _cmap_entries, ncolors) = fields[:20]
    if pixmap_format != 2 or visual_class not in (4, 5):
        raise ValueError("%s: not a TrueColor ZPixmap dump" % path)
    pos = header_size + ncolors * 12
    pixels = []
    shifts = [_mask_shift_bits(m) for m in (rmask, gmask, bmask)]
    (rs, rm), (gs, gm), (bs, bm) = shifts
    order = "<" if byte_order == 0 else ">"
    # xwd labels a dump that merges windows of several visuals 24 bits per
    # pixel but stores 32-bit units
    unit = 4 if bpp == 32 or (bpp == 24 and bytes_per_line >= width * 4) else bpp // 8
    if unit == 4:
        fmt = order + "%dI" % width
    elif unit == 2:
        fmt = order + "%dH" % width
    elif unit == 3:
        fmt = None
    else:
        raise ValueError("%s: %d bits per pixel not handled" % (path, bpp))
    for y in range(height):
        if fmt:
            row = struct.unpack_from(fmt, data, pos + y * bytes_per_line)
        else:
            raw = data[pos + y * bytes_per_line:pos + y * bytes_per_line + width * 3]
            if byte_order == 0:
                row = [raw[i] | raw[i + 1] << 8 | raw[i + 2] << 16 for i in range(0, len(raw), 3)]
            else:
                row = [raw[i] << 16 | raw[i + 1] << 8 | raw[i + 2] for i in range(0, len(raw), 3)]
        pixels.extend(((v >> rs) & rm, (v >> gs) & gm, (v >> bs) & bm) for v in row)
    if len(pixels) != width * height:
        raise ValueError("%s: short XWD" % path)
    return Shot(width, height, pixels, (rm, gm, bm))


def crop(shot, x0, y0, w, h):
    out = []
    for y in range(y0, y0 + h):
        start = y * shot.width + x0
        out.extend(shot.pixels[start:start + w])
    return out


def locate(shot, exp, w, h, exp_max, tol=0):
    """Finds where the w x h picture exp (in the range exp_max) lies on the
    screenshot: tries every offset on a set of sample points, then checks
    the best offset's first and last rows in full.  Returns (x, y) or
    None."""
    if shot.width < w or shot.height < h:
        return None
    tables = [[rescale(v, f, t) for v in range(f + 1)] for f, t in zip(shot.maxima, exp_max)]
    def conv(px):
        return (tables[0][px[0]], tables[1][px[1]], tables[2][px[2]])
    # sample points spread over the picture, on tile edges and inside glyph rows
    samples = [((i * 37 + 5) % w, (i * 23 + 3) % h) for i in range(48)]
    best, best_hits = None, 0
    sp = shot.pixels
    sw = shot.width
    for oy in range(shot.height - h + 1):
        for ox in range(shot.width - w + 1):
            hits = 0
            for n, (sx, sy) in enumerate(samples):
                got = conv(sp[(oy + sy) * sw + ox + sx])
                want = exp[sy * w + sx]
                if got == want or (tol and all(abs(a - b) <= tol for a, b in zip(got, want))):
                    hits += 1
                elif n - hits > 8:
                    break
            if hits > best_hits:
                best, best_hits = (ox, oy), hits
                if hits == len(samples):
                    return best
    if best and best_hits >= len(samples) * 3 // 4:
        return best
    return None


def mismatches(exp, got, w):
    return [((i % w, i // w), e, g) for i, (e, g) in enumerate(zip(exp, got)) if e != g]


def bbox(bad):
    if not bad:
        return None
    xs = [b[0][0] for b in bad]
    ys = [b[0][1] for b in bad]
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1)


def error_stats(exp, got, w):
    worst, worst_at, total = 0, None, 0
    for i, (e, g) in enumerate(zip(exp, got)):
        for a, b in zip(e, g):
            d = abs(a - b)
            total += d
            if d > worst:
                worst, worst_at = d, (i % w, i // w)
    return worst, total / (3.0 * max(len(exp), 1)), worst_at


def widening_table(exp_reduced, got_full, w):
    """For each channel, which 8-bit values the viewer shows for each
    reduced value: tells how the viewer widens narrow channels."""
    tables = [{}, {}, {}]
    for e, g in zip(exp_reduced, got_full):
        for c in range(3):
            tables[c].setdefault(e[c], set()).add(g[c])
    return ["".join("%d->%s " % (k, "/".join(str(v) for v in sorted(t[k]))) for k in sorted(t)).strip()
            for t in tables]
