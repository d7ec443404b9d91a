#!/usr/bin/env python3
"""Each process links only what it runs: the window no codec library at all (nor what those
pull in; libpng only as Qt Gui's own), the decoder program no writer and no libimagequant,
the encoder program no reader.

Usage: check.py WINDOW_BINARY DECODER_BINARY ENCODER_BINARY
Reads what the dynamic loader would load (ldd) and the symbols each binary defines (nm).
"""
import re
import subprocess
import sys

# Every image codec's library and those only they bring in. libpng is Qt Gui's own.
CODEC_LIBRARIES = re.compile(
    r"^lib(jpeg|turbojpeg|tiff|gif|imagequant|webp|webpmux|webpdemux|sharpyuv|heif|avif|jxl|"
    r"jxl_threads|jxrglue|jpegxr|exif|de265|x265|dav1d|aom|gav1|rav1e|SvtAv1Enc|yuv|hwy|"
    r"absl_\w+)\.so")
# The writers' library of their own.
WRITER_LIBRARIES = re.compile(r"^libimagequant\.so")
READER_SYMBOLS = re.compile(
    r"\bdecoder::(Decode(Jpeg|Png|Tiff|Heif|Avif|Jxl|Jxr|Tga|Image|Bytes|Preview)|LoadImageFile)\(")
WRITER_SYMBOLS = re.compile(r"\bencoder::(Write\w+|Encode)\(")


def libraries(binary):
    out = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def symbols(binary):
    out = subprocess.run(["nm", "-C", "--defined-only", binary], check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    window, decoder, encoder = sys.argv[1], sys.argv[2], sys.argv[3]
    faults = []
    for lib in libraries(window):
        if CODEC_LIBRARIES.match(lib):
            faults.append(f"the window loads {lib}")
    for sym in symbols(window):
        if READER_SYMBOLS.search(sym) or WRITER_SYMBOLS.search(sym):
            faults.append(f"the window holds {sym.split(' ', 2)[-1]}")
    for lib in libraries(decoder):
        if WRITER_LIBRARIES.match(lib):
            faults.append(f"the decoder program loads {lib}")
    for sym in symbols(decoder):
        if WRITER_SYMBOLS.search(sym):
            faults.append(f"the decoder program holds {sym.split(' ', 2)[-1]}")
    for sym in symbols(encoder):
        if READER_SYMBOLS.search(sym):
            faults.append(f"the encoder program holds {sym.split(' ', 2)[-1]}")
    # The check itself must see something: each binary has libraries and symbols of its own.
    if (not any(l.startswith("libQt6") for l in libraries(window))
            or not any(READER_SYMBOLS.search(s) for s in symbols(decoder))
            or not any(WRITER_SYMBOLS.search(s) for s in symbols(encoder))):
        faults.append("ldd or nm showed nothing to check")
    for f in faults[:40]:
        print("FAIL:", f)
    if faults:
        return 1
    print(f"PASS: the window loads {len(libraries(window))} libraries, no codec's; "
          f"the decoder program holds no writer, the encoder program no reader")
    return 0


if __name__ == "__main__":
    sys.exit(main())
