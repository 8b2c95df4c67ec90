"""The installed program: `cmake --install` into a DESTDIR, the .deb from
scripts/package, the package installed with dpkg into a scratch root, and the
installed desktop started headless from an unrelated folder and paired with the
installed corvane-phone."""
import configparser
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, Desktop, PhoneProcess

PROGRAMS = ("corvane-desktop", "corvane-phone", "corvane-gamepad")

# Every file an install must put in place, relative to the root.
EXPECTED = [
    "usr/bin/corvane-desktop",
    "usr/bin/corvane-phone",
    "usr/bin/corvane-gamepad",
    "usr/share/corvane/app.png",
    "usr/share/corvane/tray-connected.png",
    "usr/share/corvane/tray-disconnected.png",
    "usr/share/corvane/tutorial.png",
    *[f"usr/share/corvane/digit-{d}.png" for d in range(10)],
    "usr/share/icons/hicolor/64x64/apps/corvane-desktop.png",
    "usr/share/applications/corvane-desktop.desktop",
    "etc/xdg/autostart/corvane-desktop.desktop",
    "usr/lib/systemd/user/corvane-desktop.service",
    "usr/lib/udev/rules.d/70-corvane-gamepad.rules",
    *[f"usr/share/man/man1/{p}.1" for p in PROGRAMS],
]


def build_dir_of(binary: Path) -> Path:
    for folder in binary.resolve().parents:
        if (folder / "CMakeCache.txt").is_file():
            return folder
    pytest.fail(f"no CMake build folder above {binary}")


@pytest.fixture(scope="module")
def build_dir(desktop_path) -> Path:
    return build_dir_of(desktop_path)


@pytest.fixture(scope="module")
def destdir(build_dir, tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("destdir")
    env = dict(os.environ, DESTDIR=str(root))
    result = subprocess.run(["cmake", "--install", str(build_dir), "--prefix", "/usr"],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return root


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("deb")
    env = dict(os.environ, CORVANE_PACKAGE_BUILD=str(build_dir), CORVANE_PACKAGE_OUT=str(out),
               CORVANE_JOBS="2")
    result = subprocess.run([str(REPO / "scripts" / "package")], env=env, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    path = Path(result.stdout.strip().splitlines()[-1])
    assert path.is_file() and path.parent == out and path.suffix == ".deb", result.stdout
    return path


def desktop_entry(path: Path) -> configparser.SectionProxy:
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path)
    return parser["Desktop Entry"]


def test_install_puts_every_file_in_its_place(destdir):
    missing = [f for f in EXPECTED if not (destdir / f).is_file()]
    assert not missing
    for program in PROGRAMS:
        assert os.access(destdir / "usr/bin" / program, os.X_OK)
    # Programs only in bin/: the pictures are not beside them.
    assert sorted(p.name for p in (destdir / "usr/bin").iterdir()) == sorted(PROGRAMS)
    # Nothing outside the prefix but the session's autostart folder.
    assert sorted(p.name for p in destdir.iterdir()) == ["etc", "usr"]

    menu = desktop_entry(destdir / "usr/share/applications/corvane-desktop.desktop")
    autostart = desktop_entry(destdir / "etc/xdg/autostart/corvane-desktop.desktop")
    for entry in (menu, autostart):
        assert entry["Type"] == "Application"
        assert entry["Exec"] == "corvane-desktop"
        assert entry["Icon"] == "corvane-desktop"
    assert "Game;" in menu["Categories"]
    assert autostart["NoDisplay"] == "true"

    unit = configparser.ConfigParser(interpolation=None, strict=False)
    unit.read(destdir / "usr/lib/systemd/user/corvane-desktop.service")
    assert unit["Service"]["ExecStart"] == "corvane-desktop --headless"
    assert unit["Install"]["WantedBy"] == "default.target"

    rules = (destdir / "usr/lib/udev/rules.d/70-corvane-gamepad.rules").read_text()
    assert rules == (REPO / "packaging/70-corvane-gamepad.rules").read_text()


def rendered_manual(page: Path) -> str:
    env = dict(os.environ, MANWIDTH="120", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    result = subprocess.run(["man", "-l", str(page)], env=env, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr
    # Overstrike bold and underline, should man keep them.
    return re.sub(r".\x08", "", result.stdout)


@pytest.mark.parametrize("program", PROGRAMS)
def test_manual_page_lists_every_option_of_help(destdir, program):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    help_text = subprocess.run([str(destdir / "usr/bin" / program), "--help"], capture_output=True,
                               text=True, timeout=10).stdout
    options = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", help_text))
    assert len(options) >= 3, help_text
    text = rendered_manual(destdir / "usr/share/man/man1" / f"{program}.1")
    assert program.upper() in text.splitlines()[0]
    missing = sorted(o for o in options if not re.search(r"(?<![\w-])" + re.escape(o) + r"(?![\w-])", text))
    assert not missing, text
    # Every line of the help, as it is, in the page.
    words = re.sub(r"\s+", " ", text)
    for line in help_text.splitlines()[1:]:
        assert re.sub(r"\s+", " ", line).strip() in words


def test_deb_control_fields_and_contents(deb):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Section", "Maintainer", "Description"):
        result = subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        fields[name] = result.stdout.strip()
    assert fields["Package"] == "corvane-desktop"
    assert fields["Version"]
    assert fields["Architecture"] == subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                    text=True).stdout.strip()
    # From dpkg-shlibdeps: the libraries the programs link.
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    for library in ("libc6", "libqt6widgets6", "libssl3", "libsqlite3-0"):
        assert any(d.startswith(library) for d in depends), fields["Depends"]

    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True).stdout
    paths = {line.split()[-1].lstrip("./") for line in listing.splitlines() if line}
    assert not [f for f in EXPECTED if f not in paths]
    # Nothing runs as root: no set-user or set-group programs, all owned by root.
    for line in listing.splitlines():
        mode, owner = line.split()[:2]
        assert "s" not in mode.lower(), line
        assert owner == "root/root", line

    control = deb.parent / "control"
    subprocess.run(["dpkg-deb", "-e", str(deb), str(control)], check=True)
    postinst = control / "postinst"
    assert os.access(postinst, os.X_OK)
    assert "udevadm control --reload-rules" in postinst.read_text()


def test_deb_installs_into_a_scratch_root(deb, tmp_path):
    root = tmp_path / "root"
    admin = root / "var/lib/dpkg"
    for d in ("info", "updates", "triggers"):
        (admin / d).mkdir(parents=True)
    (admin / "status").touch()
    (admin / "available").touch()
    # The scratch root has no shell or libraries: scripts run from here with DPKG_ROOT
    # set (and so leave the live udev alone); dependencies are not there to satisfy.
    dpkg = ["dpkg", f"--root={root}", "--log=/dev/null", "--force-script-chrootless", "--force-depends"]
    result = subprocess.run([*dpkg, "-i", str(deb)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    status = subprocess.run(["dpkg", f"--root={root}", "-s", "corvane-desktop"], capture_output=True, text=True)
    assert "Status: install ok installed" in status.stdout
    assert not [f for f in EXPECTED if not (root / f).is_file()]

    result = subprocess.run([*dpkg, "--purge", "corvane-desktop"], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not (root / "usr/bin/corvane-desktop").exists()


def test_installed_desktop_runs_headless_and_pairs_a_phone(destdir, tmp_path):
    bin_dir = destdir / "usr/bin"
    before = sorted(p.name for p in bin_dir.iterdir())
    workdir = tmp_path / "elsewhere"
    workdir.mkdir()
    desktop = Desktop(bin_dir / "corvane-desktop", workdir)
    # The folders an installed program picks itself, not the ones the test harness passes.
    for option in ("--data-dir", "--config-dir"):
        at = desktop.argv.index(option)
        del desktop.argv[at:at + 2]
    try:
        desktop.start()
        data_home = Path(desktop.env["XDG_DATA_HOME"]) / "corvane"
        assert data_home.is_dir() and any(data_home.iterdir())
        # A first run there is a first run.
        desktop.wait_line(r"^notify: Install complete", 3)

        phone = PhoneProcess([str(bin_dir / "corvane-phone"), "--did", "installed-phone",
                              "--device", "Installed", "--code", "-", "--send", "KEY a", "--wait", "0.2"])
        try:
            code = desktop.pairing_code("Installed", timeout=5)
            phone.write(code + "\n")
            phone.wait_line(r"^phone: paired as controller 1", 5)
            assert phone.wait(10) == 0, phone.lines
        finally:
            phone.kill()
    finally:
        desktop.stop()
    assert sorted(p.name for p in bin_dir.iterdir()) == before
    assert not (workdir / "info").exists()


def test_menu_entry_starts_the_tray_with_the_installed_pictures(destdir, tmp_path):
    from test_shell_tray import TOOLS, Screen
    if not all(shutil.which(t) for t in TOOLS):
        pytest.skip("the X tools of the tray test are not installed")
    entry = desktop_entry(destdir / "usr/share/applications/corvane-desktop.desktop")
    search = f"{destdir / 'usr/bin'}:{os.environ.get('PATH', '')}"
    program = shutil.which(entry["Exec"].split()[0], path=search)
    assert program == str(destdir / "usr/bin/corvane-desktop")
    screen = Screen(tmp_path)
    try:
        workdir = tmp_path / "session"
        workdir.mkdir()
        desktop = Desktop(Path(program), workdir, (), {
            "DISPLAY": screen.display, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
        desktop.argv.remove("--headless")
        for option in ("--data-dir", "--config-dir"):
            at = desktop.argv.index(option)
            del desktop.argv[at:at + 2]
        desktop.start()
        try:
            desktop.wait_line(r"^tray: shown$", 5)
            desktop.wait_line(r"^tray: pictures from " + re.escape(str(destdir / "usr/share/corvane")) + "$")
            assert not [line for line in desktop.lines if line.startswith("tray: missing picture")]
        finally:
            desktop.stop()
    finally:
        screen.close()
