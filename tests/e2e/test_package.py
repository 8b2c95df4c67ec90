"""The installed program: `cmake --install` into a DESTDIR, the .deb from
scripts/package (with lintian and appstreamcli on it), the manual pages as man
renders them, the sample binding profiles, one version everywhere, the package
installed with dpkg into a scratch root, and the installed desktop started headless
from an unrelated folder and paired with the installed corvane-phone."""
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
    *[f"usr/share/icons/hicolor/{n}x{n}/apps/corvane-desktop.png" for n in (16, 22, 24, 32, 48, 64, 128, 256)],
    "usr/share/icons/hicolor/scalable/apps/corvane-desktop.svg",
    "usr/share/icons/hicolor/symbolic/apps/corvane-desktop-symbolic.svg",
    "usr/share/metainfo/com.corvane.desktop.metainfo.xml",
    "usr/share/doc/corvane-desktop/copyright",
    "usr/share/doc/corvane-desktop/changelog.gz",
    "usr/share/doc/corvane-desktop/profiles.md",
    *[f"usr/share/doc/corvane-desktop/examples/{p.name}" for p in sorted((REPO / "examples").glob("*.json"))],
    "usr/share/applications/corvane-desktop.desktop",
    "etc/xdg/autostart/corvane-desktop.desktop",
    "usr/lib/systemd/user/corvane-desktop.service",
    "usr/lib/udev/rules.d/70-corvane-gamepad.rules",
    *[f"usr/share/man/man1/{p}.1.gz" for p in PROGRAMS],
]

# What every manual page has, in this order.
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES",
                "SEE ALSO"]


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


def rendered_manual(page: Path, width: int = 80) -> str:
    env = dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    result = subprocess.run(["man", "-l", str(page)], env=env, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr
    assert not result.stderr, result.stderr
    # Overstrike bold and underline, should man keep them.
    return re.sub(r".\x08", "", result.stdout)


def unwrapped(text: str) -> str:
    """The page's words with the line breaks man made after a hyphen taken out (the
    pages are set without hyphenation, so such a hyphen is the text's own)."""
    return re.sub(r"-\n\s+", "-", text)


def program_version(binary: Path) -> str:
    result = subprocess.run([str(binary), "--version"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0, result.stderr
    name, version = result.stdout.strip().split(" ")
    assert name == binary.name
    return version


@pytest.mark.parametrize("program", PROGRAMS)
def test_manual_page_is_a_manual_page(destdir, program):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    page = destdir / "usr/share/man/man1" / f"{program}.1.gz"
    text = rendered_manual(page)
    lines = text.splitlines()
    # Title line, and the version in the footer is the program's own.
    assert lines[0].startswith(f"{program}(1)"), lines[0]
    assert f"Corvane Desktop {program_version(destdir / 'usr/bin' / program)}" in lines[-1], lines[-1]
    headings = [line for line in lines if re.fullmatch(r"[A-Z][A-Z ]+", line)]
    assert [h for h in headings if h in MAN_SECTIONS] == MAN_SECTIONS, headings
    assert not [line for line in lines if len(line) > 80]
    assert "PREFIX" not in text
    # Every option of --help is explained in the page.
    help_text = subprocess.run([str(destdir / "usr/bin" / program), "--help"], capture_output=True,
                               text=True, timeout=10).stdout
    options = set(re.findall(r"(?<![\w-])(--[A-Za-z][\w-]*)", help_text))
    assert len(options) >= 3, help_text
    words = unwrapped(text)
    missing = sorted(o for o in options if not re.search(r"(?<![\w-])" + re.escape(o) + r"(?![\w-])", words))
    assert not missing, text


def test_desktop_manual_explains_pairing_ports_and_files(destdir):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    text = rendered_manual(destdir / "usr/share/man/man1/corvane-desktop.1.gz")
    for heading in ("PAIRING", "NETWORK"):
        assert f"\n{heading}\n" in text
    for port in ("TCP 30001", "UDP 30001", "UDP 30002", "UDP 5353", "TCP 30004"):
        assert port in text
    # The files the page names are the files the package installs.
    for path in re.findall(r"(/(?:etc|usr)/\S+[\w/])", unwrapped(text)):
        assert (destdir / path.lstrip("/")).exists(), path


def test_every_program_says_one_version(destdir, build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)
    for program in PROGRAMS:
        assert program_version(destdir / "usr/bin" / program) == version
    metainfo = (destdir / "usr/share/metainfo/com.corvane.desktop.metainfo.xml").read_text()
    assert f'<release version="{version}"' in metainfo
    changelog = subprocess.run(["zcat", str(destdir / "usr/share/doc/corvane-desktop/changelog.gz")],
                               capture_output=True, text=True).stdout
    assert changelog.startswith(f"corvane-desktop ({version})")


def test_icons_are_the_sizes_they_claim(destdir):
    import struct
    for n in (16, 22, 24, 32, 48, 64, 128, 256):
        data = (destdir / f"usr/share/icons/hicolor/{n}x{n}/apps/corvane-desktop.png").read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        assert struct.unpack(">II", data[16:24]) == (n, n)


def check_profile(desktop: Path, path: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(desktop), "--check-profile", str(path)], capture_output=True, text=True,
                          timeout=10)


def test_sample_profiles_check_clean(desktop_path):
    samples = sorted((REPO / "examples").glob("*.json"))
    assert len(samples) >= 2
    natives = []
    for sample in samples:
        result = check_profile(desktop_path, sample)
        assert result.returncode == 0, result.stdout
        assert "errors: none" in result.stdout.splitlines()
        natives += re.findall(r"; native \d+: ", result.stdout)
    # One of them drives the virtual gamepad, with motion.
    assert natives


@pytest.mark.parametrize("text, error", [
    ('{"keybindings": {"a": {"key": "spcae"}}}', 'unknown key name "spcae"'),
    ('{"keybindings": {"rigth": {"key": "right"}}}', 'control "rigth": unknown control name'),
    ('{"keybinding": {"a": {"key": "space"}}}', 'unknown member "keybinding" in the profile'),
    ('{"native": {"type": "continous"}}', 'unknown controller type "continous"'),
])
def test_a_misspelt_profile_fails_the_check(desktop_path, tmp_path, text, error):
    path = tmp_path / "misspelt.json"
    path.write_text(text)
    result = check_profile(desktop_path, path)
    assert result.returncode == 1, result.stdout
    assert any(line.startswith("  error: ") and error in line for line in result.stdout.splitlines()), result.stdout


def test_an_undecodable_profile_is_status_2(desktop_path, tmp_path):
    path = tmp_path / "broken.json"
    path.write_text('{"keybindings": ')
    assert check_profile(desktop_path, path).returncode == 2
    assert check_profile(desktop_path, tmp_path / "missing.json").returncode == 2


def test_lintian_finds_no_error_or_warning(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    result = subprocess.run(["lintian", "--tag-display-limit", "0", str(deb)], capture_output=True, text=True,
                            timeout=300)
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert not tags, result.stdout
    assert result.returncode == 0, result.stdout + result.stderr


def test_appstream_metadata_validates(destdir):
    if not shutil.which("appstreamcli"):
        pytest.skip("appstreamcli is not installed")
    metainfo = destdir / "usr/share/metainfo/com.corvane.desktop.metainfo.xml"
    result = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", str(metainfo)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not re.search(r"^[EWP]: ", result.stdout, re.M), result.stdout
    # It names the menu entry and the icon the package installs.
    text = metainfo.read_text()
    assert "<launchable type=\"desktop-id\">corvane-desktop.desktop</launchable>" in text
    assert (destdir / "usr/share/applications/corvane-desktop.desktop").is_file()


def test_deb_control_fields_and_contents(deb):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Section", "Maintainer", "Description"):
        result = subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        fields[name] = result.stdout.strip()
    assert fields["Package"] == "corvane-desktop"
    assert fields["Version"]
    assert fields["Section"] == "utils"
    assert "localhost" not in fields["Maintainer"]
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
    # The autostart entry is the administrator's to change: dpkg keeps their edits.
    assert (control / "conffiles").read_text().split() == ["/etc/xdg/autostart/corvane-desktop.desktop"]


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
