#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that every source of the libraries includes only headers of its
own layer or of the layers below it, so that no include runs back up (and
no include circle can form between layers).

    scripts/check_layers.py [ROOT]

Prints each include that breaks the order and exits 1 when there is one.
"""
import os
import re
import sys

# Per library, its layers from the bottom up, each a list of folders.
LIBRARIES = {
    "server": [
        ("wire", ["protocol", "common"]),
        ("region", ["server/region"]),
        ("translate", ["server/translate"]),
        ("transport", ["server/transport"]),
        ("encoders", ["server/encodings"]),
        ("core", ["server/core", "server/auth", "server/cursor", "server/scale", "tightvnc-filetransfer"]),
    ],
    "client": [
        ("wire", ["protocol", "common"]),
        ("decoders", ["client/decoders"]),
        ("core", ["client/core", "client/tls"]),
    ],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path, layers):
    for rank, (_, folders) in enumerate(layers):
        for folder in folders:
            if path == folder or path.startswith(folder + "/"):
                return rank
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = []
    for library, layers in LIBRARIES.items():
        for _, folders in layers:
            for folder in folders:
                base = os.path.join(root, folder)
                if not os.path.isdir(base):
                    continue
                for dirpath, _, files in os.walk(base):
                    for name in sorted(files):
                        if not name.endswith((".cpp", ".h")):
                            continue
                        full = os.path.join(dirpath, name)
                        rel = os.path.relpath(full, root)
                        # protocol/ and common/ are shared: they are checked
                        # as the bottom of each library
                        own = layer_of(rel, layers)
                        with open(full, encoding="utf-8") as f:
                            for number, line in enumerate(f, 1):
                                m = INCLUDE.match(line)
                                if not m:
                                    continue
                                target = m.group(1)
                                other = layer_of(target, layers)
                                if other is None:
                                    if target.split("/")[0] in ("server", "client") and not target.startswith(
                                            library + "/"):
                                        faults.append(f"{rel}:{number}: {library} includes the other library's {target}")
                                    continue
                                if other > own:
                                    faults.append(f"{rel}:{number}: {layers[own][0]} includes {target} "
                                                  f"of the higher layer {layers[other][0]}")
    for fault in sorted(set(faults)):
        print(fault)
    if faults:
        return 1
    print("layers in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
