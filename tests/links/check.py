#!/usr/bin/env python3
"""Each process links only what it runs: the window no decoder library (nor what those pull
in), the decoder program no writer and no libimagequant.

Usage: check.py WINDOW_BINARY DECODER_BINARY
Reads what the dynamic loader would load (ldd) and the symbols each binary defines (nm).
"""
import re
import subprocess
import sys

# The decoders' libraries and those only they bring in.
DECODER_LIBRARIES = re.compile(
    r"^lib(heif|avif|jxl|jxl_threads|jxrglue|jpegxr|de265|x265|dav1d|aom|gav1|rav1e|SvtAv1Enc|"
    r"yuv|hwy|absl_\w+)\.so")
# The writers' library of their own.
WRITER_LIBRARIES = re.compile(r"^libimagequant\.so")
DECODER_SYMBOLS = re.compile(
    r"\bimageio::(Decode(Jpeg|Png|Tiff|Heif|Avif|Jxl|Jxr|Tga|Image|Bytes|Preview)|LoadImageFile)\(")
WRITER_SYMBOLS = re.compile(r"\bimageio::(Write\w+|SaveImageFile|AtomicFile::\w+)\(")


def libraries(binary):
    out = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def symbols(binary):
    out = subprocess.run(["nm", "-C", "--defined-only", binary], check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    window, decoder = sys.argv[1], sys.argv[2]
    faults = []
    for lib in libraries(window):
        if DECODER_LIBRARIES.match(lib):
            faults.append(f"the window loads {lib}")
    for sym in symbols(window):
        if DECODER_SYMBOLS.search(sym):
            faults.append(f"the window holds {sym.split(' ', 2)[-1]}")
    for lib in libraries(decoder):
        if WRITER_LIBRARIES.match(lib):
            faults.append(f"the decoder program loads {lib}")
    for sym in symbols(decoder):
        if WRITER_SYMBOLS.search(sym):
            faults.append(f"the decoder program holds {sym.split(' ', 2)[-1]}")
    # The check itself must see something: both binaries have libraries and symbols.
    if not any(l.startswith("libQt6") for l in libraries(window)) or not symbols(decoder):
        faults.append("ldd or nm showed nothing to check")
    for f in faults[:40]:
        print("FAIL:", f)
    if faults:
        return 1
    print(f"PASS: the window loads {len(libraries(window))} libraries, none a decoder's; "
          f"the decoder program holds no writer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
