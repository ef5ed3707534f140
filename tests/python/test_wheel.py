"""The module stands alone: it needs no shared library beyond the C and C++ runtimes, exports
nothing but its init function (so nothing of it interposes with other extensions of the same
process), and a wheel built from the sources is a manylinux wheel."""

import os
import re
import subprocess
import sys

from elftools.elf.elffile import ELFFile

import vantrel_scheduler_ext as v

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")

# glibc (with its dynamic loader) and GCC's C++ runtime: what every manylinux platform has.
RUNTIMES = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libstdc++.so.6", "libgcc_s.so.1"}


def module_elf(read):
    with open(v.__file__, "rb") as module:
        return read(ELFFile(module))


def needed(elf: ELFFile) -> list[str]:
    return [tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags()
            if tag.entry.d_tag == "DT_NEEDED"]


def exported(elf: ELFFile) -> list[str]:
    """The symbols the module defines and lets other objects bind to."""
    return sorted(symbol.name for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
                  if symbol["st_shndx"] != "SHN_UNDEF"
                  and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK", "STB_GNU_UNIQUE")
                  and symbol["st_other"]["visibility"] in ("STV_DEFAULT", "STV_PROTECTED"))


def test_the_module_needs_only_the_c_and_cxx_runtimes():
    libraries = module_elf(needed)
    assert {"libc.so.6", "libstdc++.so.6"} <= set(libraries) <= RUNTIMES, libraries


def test_the_module_exports_only_its_init_function():
    assert module_elf(exported) == ["PyInit_vantrel_scheduler_ext"]


def test_a_wheel_of_the_sources_is_a_manylinux_wheel(tmp_path):
    # Built in the tree the installation used (scikit-build-core keeps it), so only what
    # changed since is compiled again.
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation",
                    "--no-deps", "-w", str(tmp_path), ROOT], check=True, capture_output=True,
                   timeout=1200)
    (wheel,) = tmp_path.glob("vantrel_scheduler_ext-*.whl")
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)],
                           capture_output=True, text=True, check=True, timeout=300)
    text = " ".join(shown.stdout.split())
    assert re.search(r'consistent with the following platform tag: "manylinux_2_\d+_x86_64"',
                     text), shown.stdout
