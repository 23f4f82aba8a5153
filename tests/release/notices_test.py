#!/usr/bin/env python3
"""The notices check on small link maps: which components it finds, in GNU
ld's map and in lld-link's, and that a library or a header library without
an entry fails it."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, sys.argv.pop(1))
import notices  # noqa: E402

# A folder of Windows dependencies, as the Windows setup makes it.
DEPS = tempfile.mkdtemp(prefix="notices-test-")
os.makedirs(os.path.join(DEPS, "lib"))
for name in ("libopus", "librnnoise", "libimgui", "libsurprise"):
    open(os.path.join(DEPS, "lib", name + ".a"), "w").close()
SYSTEM_HEADERS = os.path.join(DEPS, "include", "system")
os.makedirs(os.path.join(SYSTEM_HEADERS, "nlohmann"))
open(os.path.join(SYSTEM_HEADERS, "miniaudio.h"), "w").close()

GNU_MAP = f"""Archive member included to satisfy reference by file (symbol)

src/libmurmelo_core.a(engine.cpp.obj)
                              src/CMakeFiles/Murmelo.dir/shell/export.cpp.obj (addon_record())
{DEPS}/lib/libopus.a(opus_encoder.c.obj)
                              src/libmurmelo_core.a(engine.cpp.obj) (opus_encoder_create)
{DEPS}/lib/libimgui.a(imgui.o)
                              src/libmurmelo_core.a(options.cpp.obj) (_ZN5ImGui3EndEv)
LOAD src/CMakeFiles/Murmelo.dir/shell/export.cpp.obj
LOAD src/CMakeFiles/Murmelo.dir/version.rc.res
 .text          0x0000000180001000      0x350 src/libmurmelo_core.a(settings.cpp.obj)
                0x0000000180001010                _ZN8nlohmann16json_abi_v3_11_210basic_jsonD2Ev
"""

LLD_MAP = """ Murmelo

 Start         Length     Name                   Class
 0001:00000000 0000093dH .text                   CODE

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000350       GetAddonDef                0000000180001350     export.cpp.obj
 0001:00132010       opus_encode                0000000180133010     libopus:opus_encoder.c.obj
 0001:001b6470       rnnoise_create             00000001801b7470     librnnoise:denoise.o
 0001:000f5530       ma_device_init             00000001800f6530     libmurmelo_core:miniaudio_impl.c.obj
"""


def tearDownModule():
    shutil.rmtree(DEPS)


def found(text):
    used, unknown = notices.classify(text, notices.MODULE_COMPONENTS, DEPS)
    return [c.name for c in used], unknown


class NoticesCheck(unittest.TestCase):
    def test_components_of_either_map_format(self):
        cases = [
            ("GNU ld", GNU_MAP, ["Opus", "Dear ImGui", "nlohmann/json"]),
            ("lld-link", LLD_MAP, ["Opus", "RNNoise", "miniaudio"]),
        ]
        for label, text, names in cases:
            with self.subTest(label):
                self.assertEqual(found(text), (names, []))

    def test_a_library_without_an_entry_fails_the_check(self):
        cases = [
            ("GNU ld", GNU_MAP + f"{DEPS}/lib/libsurprise.a(surprise.o)\n"),
            ("lld-link", LLD_MAP + " 0001:00200000       surprise   0000000180201000"
                                   "     libsurprise:surprise.o\n"),
        ]
        for label, text in cases:
            with self.subTest(label):
                _, unknown = found(text)
                self.assertEqual(len(unknown), 1)
                self.assertIn("libsurprise", unknown[0])

    def test_a_header_library_without_an_entry_fails_the_check(self):
        open(os.path.join(SYSTEM_HEADERS, "stb_image.h"), "w").close()
        try:
            _, unknown = found(LLD_MAP)
        finally:
            os.remove(os.path.join(SYSTEM_HEADERS, "stb_image.h"))
        self.assertEqual(unknown, [f"stb_image.h (a header library in {SYSTEM_HEADERS})"])

    def test_a_library_not_on_this_machine_fails_the_check(self):
        _, unknown = found(LLD_MAP + " 0001:00200000       other      0000000180201000"
                                     "     libnowhere:other.o\n")
        self.assertEqual(unknown, ["libnowhere (no such library on this machine)"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
