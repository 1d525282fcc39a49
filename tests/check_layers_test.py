#!/usr/bin/env python3
"""scripts/check_layers on small source trees: a sound one passes, and each
fault it must find makes it fail with its message."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "check_layers")

SOUND_SOURCES = {
    "velatro/config.hpp": "",
    "velatro/pipeline.hpp": '#include "velatro/config.hpp"\n',
    "velatro/pipeline.cpp": '#include "velatro/pipeline.hpp"\n#include "velatro/pipeline_detail.hpp"\n',
    "velatro/pipeline_detail.hpp": '#include "velatro/config.hpp"\n',
    "velatro/velatro.hpp": '#include "velatro/pipeline.hpp"\n',
    "velatro/frontend.hpp": "",
    "velatro/cli.hpp": '#include "velatro/frontend.hpp"\n#include "velatro/velatro.hpp"\n',
    "velatro/cli.cpp": '#include "velatro/cli.hpp"\n',
    "velatro/main.cpp": '#include "velatro/cli.hpp"\n#include "velatro/web/serve.hpp"\n',
    "velatro/web/serve.cpp": '#include "velatro/web/serve.hpp"\n#include "velatro/web/app.hpp"\n',
}
SOUND_CMAKE = """
add_library(velatro_nlp STATIC a.cpp)
add_library(velatro_core STATIC b.cpp)
target_link_libraries(velatro_core PUBLIC velatro_nlp)
add_library(velatro_web STATIC c.cpp)
target_link_libraries(velatro_web PUBLIC velatro_core PkgConfig::HTTPLIB)
add_library(velatro_frontend STATIC d.cpp)
target_link_libraries(velatro_frontend PUBLIC velatro_core
  velatro_web)  # over two lines
add_library(velatro_desktop STATIC e.cpp)
target_link_libraries(velatro_desktop PRIVATE velatro_frontend PkgConfig::WINDOW)
add_executable(velatro_cli main.cpp)
target_link_libraries(velatro_cli PRIVATE velatro_frontend)
add_executable(velatro_train train.cpp)
target_link_libraries(velatro_train PRIVATE velatro_nlp_train velatro_core)
"""


def run(sources, cmake):
    with tempfile.TemporaryDirectory() as root:
        for path, text in sources.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
            f.write(cmake)
        return subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_a_sound_tree_passes(self):
        result = run(SOUND_SOURCES, SOUND_CMAKE)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_fault_fails_with_its_message(self):
        cases = [
            ("module cycle through a source",
             {"velatro/pipeline_detail.hpp": '#include "velatro/pipeline.hpp"\n'}, "",
             "include cycle: velatro/pipeline -> velatro/pipeline_detail -> velatro/pipeline"),
            ("front end reaching into the library",
             {"velatro/cli.cpp": '#include "velatro/cli.hpp"\n#include "velatro/pipeline_detail.hpp"\n'}, "",
             "velatro/cli.cpp: a front end includes a header of the library: velatro/pipeline_detail.hpp"),
            ("front end including another",
             {"velatro/cli.cpp": '#include "velatro/web/serve.hpp"\n'}, "",
             "velatro/cli.cpp: a front end includes another front end: velatro/web/serve.hpp"),
            ("library including a front end",
             {"velatro/pipeline.cpp": '#include "velatro/frontend.hpp"\n'}, "",
             "velatro/pipeline.cpp: the library includes a front end: velatro/frontend.hpp"),
            ("target linking one above it", {}, "target_link_libraries(velatro_core PUBLIC velatro_web)\n",
             "velatro_core (layer 0) links velatro_web (layer 1), a target above it"),
            ("targets of one layer linking each other", {}, "target_link_libraries(velatro_nlp PUBLIC velatro_core)\n",
             "targets linking each other: velatro_core -> velatro_nlp -> velatro_core"),
            ("GUI library outside the desktop target", {}, "target_link_libraries(velatro_frontend PRIVATE PkgConfig::WINDOW)\n",
             "velatro_frontend links PkgConfig::WINDOW: only velatro_desktop links GTK and WebKit"),
        ]
        for name, sources, cmake, message in cases:
            with self.subTest(name):
                result = run({**SOUND_SOURCES, **sources}, SOUND_CMAKE + cmake)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
