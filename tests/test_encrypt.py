import errno
import os
import socket
import stat
import subprocess
import threading

import pytest
from cryptography.fernet import Fernet, InvalidToken

from separator.helpers.encrypt import decrypt_dir, encrypt_dir

TREE = {
    "top.txt": b"top level\n",
    ".hidden": b"hidden file",
    "empty.bin": b"",
    "a/b/c/deep.wav": bytes(range(256)) * 8,
    "a/sibling.txt": "caf\u00e9 \u266b".encode(),
    "only_hidden/.keep": b"k",
}

BOTH = pytest.mark.parametrize("transform", [encrypt_dir, decrypt_dir], ids=["encrypt", "decrypt"])


def _write_tree(root, files):
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


def _read_tree(root):
    """Map every path below ``root`` (directories as None) to its content."""
    return {
        path.relative_to(root).as_posix(): None if path.is_dir() else path.read_bytes()
        for path in root.rglob("*")
    }


def _files(tree):
    return {path: content for path, content in tree.items() if content is not None}


@pytest.fixture
def key():
    return Fernet.generate_key()


@pytest.fixture
def source(tmp_path):
    root = tmp_path / "source"
    _write_tree(root, TREE)
    (root / "empty_dir" / "nested_empty").mkdir(parents=True)
    return root


@pytest.mark.parametrize("as_text", [False, True], ids=["bytes-key", "str-key"])
def test_round_trip_keeps_layout_and_content(tmp_path, source, key, as_text):
    key = key.decode() if as_text else key
    encrypt_dir(source, tmp_path / "enc", key)
    decrypt_dir(str(tmp_path / "enc"), str(tmp_path / "dec"), secret_key=key)

    encrypted = _read_tree(tmp_path / "enc")
    assert set(_files(encrypted)) == set(TREE)
    assert "empty_dir" not in encrypted
    fernet = Fernet(key)
    for relative, token in _files(encrypted).items():
        assert token != TREE[relative]
        assert fernet.decrypt(token) == TREE[relative]
    assert _files(_read_tree(tmp_path / "dec")) == TREE


def test_encrypting_twice_gives_different_tokens(tmp_path, source, key):
    encrypt_dir(source, tmp_path / "one", key)
    encrypt_dir(source, tmp_path / "two", key)
    one, two = _read_tree(tmp_path / "one"), _read_tree(tmp_path / "two")
    assert all(one[path] != two[path] for path in _files(one))
    decrypt_dir(tmp_path / "two", tmp_path / "dec", key)
    assert _files(_read_tree(tmp_path / "dec")) == TREE


def test_wrong_key_fails_with_invalid_token(tmp_path, source, key):
    encrypt_dir(source, tmp_path / "enc", key)
    with pytest.raises(InvalidToken):
        decrypt_dir(tmp_path / "enc", tmp_path / "dec", Fernet.generate_key())


@pytest.mark.parametrize("content", [b"plain text, not a token", b""], ids=["plain", "empty"])
def test_decrypting_a_non_token_fails(tmp_path, key, content):
    _write_tree(tmp_path / "in", {"x.bin": content})
    with pytest.raises(InvalidToken):
        decrypt_dir(tmp_path / "in", tmp_path / "out", key)


def test_altered_token_fails(tmp_path, source, key):
    encrypt_dir(source, tmp_path / "enc", key)
    target = tmp_path / "enc" / "top.txt"
    token = bytearray(target.read_bytes())
    token[-5] ^= 1
    target.write_bytes(bytes(token))
    with pytest.raises(InvalidToken):
        decrypt_dir(tmp_path / "enc", tmp_path / "dec", key)


@BOTH
@pytest.mark.parametrize("bad_key", [b"short", "not base64 at all" * 3, b"A" * 40])
def test_rejected_key_fails_before_anything_is_created(tmp_path, source, transform, bad_key):
    with pytest.raises(ValueError):
        transform(source, tmp_path / "out", bad_key)
    assert not (tmp_path / "out").exists()


@BOTH
def test_empty_input_creates_only_the_output_directory(tmp_path, key, transform):
    (tmp_path / "in" / "sub").mkdir(parents=True)
    transform(tmp_path / "in", tmp_path / "out" / "deeper", key)
    assert _read_tree(tmp_path / "out") == {"deeper": None}


@BOTH
def test_missing_input_is_refused(tmp_path, key, transform):
    with pytest.raises(FileNotFoundError) as caught:
        transform(tmp_path / "absent", tmp_path / "out", key)
    assert caught.value.errno == errno.ENOENT
    assert not (tmp_path / "out").exists()


@BOTH
def test_input_that_is_a_file_is_refused(tmp_path, key, transform):
    (tmp_path / "file.txt").write_bytes(b"x")
    with pytest.raises(NotADirectoryError) as caught:
        transform(tmp_path / "file.txt", tmp_path / "out", key)
    assert caught.value.errno == errno.ENOTDIR
    assert not (tmp_path / "out").exists()


@BOTH
@pytest.mark.parametrize("input_dir, output", [
    ("source", "source"),
    ("source", "source/"),
    ("source", "source/enc"),
    ("source", "source/a/b/new/enc"),
    ("source", "source/../source/x"),
    ("source", "link_into_source/x"),
    ("source/a", "source"),
    ("source/a/b/c", "link_into_source"),
    ("link_into_source/b", "source"),
    ("source/a/b", "source/a/../a"),
], ids=["same", "same-slash", "output-inside", "output-deep-new", "output-dotted", "output-via-link",
        "input-inside", "input-inside-link-output", "input-via-link-inside", "input-inside-dotted"])
def test_nested_input_and_output_are_refused(tmp_path, source, key, transform, input_dir, output):
    (tmp_path / "link_into_source").symlink_to(source / "a", target_is_directory=True)
    before = _read_tree(source)
    with pytest.raises(ValueError, match="must not (be|lie inside)"):
        transform(tmp_path / input_dir, str(tmp_path / output), key)
    assert _read_tree(source) == before


def test_sibling_outputs_are_accepted(tmp_path, source, key):
    encrypt_dir(source, tmp_path / "source_enc", key)
    encrypt_dir(source / "a", tmp_path / "a_enc", key)
    assert set(_files(_read_tree(tmp_path / "a_enc"))) == {"b/c/deep.wav", "sibling.txt"}


def test_output_path_that_is_a_file_fails_before_reading(tmp_path, source, key):
    (tmp_path / "out").write_bytes(b"in the way")
    with pytest.raises(FileExistsError):
        encrypt_dir(source, tmp_path / "out", key)
    assert (tmp_path / "out").read_bytes() == b"in the way"


def test_existing_destination_is_replaced_and_others_kept(tmp_path, source, key):
    _write_tree(tmp_path / "out", {"top.txt": b"stale", "unrelated.txt": b"keep me"})
    encrypt_dir(source, tmp_path / "out", key)
    assert Fernet(key).decrypt((tmp_path / "out" / "top.txt").read_bytes()) == TREE["top.txt"]
    assert (tmp_path / "out" / "unrelated.txt").read_bytes() == b"keep me"


def test_directory_blocking_a_destination_fails(tmp_path, source, key):
    (tmp_path / "out" / "top.txt").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        encrypt_dir(source, tmp_path / "out", key)


def test_links_in_input_are_not_followed(tmp_path, source, key):
    outside = tmp_path / "outside"
    _write_tree(outside, {"secret.txt": b"outside the tree", "dir/inner.txt": b"also outside"})
    (source / "file_link").symlink_to(outside / "secret.txt")
    (source / "dir_link").symlink_to(outside / "dir", target_is_directory=True)
    (source / "broken_link").symlink_to(tmp_path / "nowhere")
    encrypt_dir(source, tmp_path / "enc", key)
    assert set(_files(_read_tree(tmp_path / "enc"))) == set(TREE)


def test_input_root_given_as_link_is_read(tmp_path, source, key):
    (tmp_path / "root_link").symlink_to(source, target_is_directory=True)
    encrypt_dir(tmp_path / "root_link", tmp_path / "enc", key)
    decrypt_dir(tmp_path / "enc", tmp_path / "dec", key)
    assert _files(_read_tree(tmp_path / "dec")) == TREE


@pytest.mark.parametrize("link_at", ["top.txt", "a"], ids=["file", "directory-on-the-way"])
def test_links_in_output_are_never_written_through(tmp_path, source, key, link_at):
    victim = tmp_path / "victim"
    _write_tree(victim, {"top.txt": b"untouched", "sibling.txt": b"untouched"})
    out = tmp_path / "out"
    out.mkdir()
    target = victim / "top.txt" if link_at == "top.txt" else victim
    (out / link_at).symlink_to(target, target_is_directory=target.is_dir())
    with pytest.raises(OSError) as caught:
        encrypt_dir(source, out, key)
    assert caught.value.errno == errno.ELOOP
    assert _read_tree(victim) == {"top.txt": b"untouched", "sibling.txt": b"untouched"}


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="needs permission checks")
def test_unreadable_file_fails_at_that_file(tmp_path, key):
    _write_tree(tmp_path / "in", {"locked.txt": b"x"})
    (tmp_path / "in" / "locked.txt").chmod(0)
    try:
        with pytest.raises(PermissionError):
            encrypt_dir(tmp_path / "in", tmp_path / "out", key)
    finally:
        (tmp_path / "in" / "locked.txt").chmod(0o600)


# ---------------------------------------------------------------------------
# Special files and hard links: nothing is written through a link, no FIFO is opened
# ---------------------------------------------------------------------------

def _run_bounded(function, *args, fifos=(), seconds=20):
    """Call ``function`` in a thread and return what it raised (None); fail if it is still running.

    A FIFO opened for reading or writing waits for the other end: if the call
    hangs, every FIFO in ``fifos`` is opened at both ends (which never waits)
    so that the thread can finish, and the test fails.
    """
    outcome = {}

    def run():
        try:
            function(*args)
        except BaseException as error:  # handed to the test
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        ends = [os.open(fifo, os.O_RDWR | os.O_NONBLOCK) for fifo in fifos]
        thread.join(seconds)
        for end in ends:
            os.close(end)
        pytest.fail(f"the call was still waiting after {seconds} s")
    return outcome.get("error")


def _hard_link_to_outside(tmp_path, source, out):
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"must keep these bytes")
    out.mkdir()
    os.link(outside, out / "top.txt")
    return [], {outside: b"must keep these bytes"}


def _fifo_at_destination(tmp_path, source, out):
    out.mkdir()
    os.mkfifo(out / "top.txt")
    return [out / "top.txt"], {}


def _fifo_on_the_way(tmp_path, source, out):
    (out / "a" / "b").mkdir(parents=True)
    os.mkfifo(out / "a" / "b" / "c")
    return [out / "a" / "b" / "c"], {}


def _fifo_in_input(tmp_path, source, out):
    os.mkfifo(source / "a" / "pipe")
    return [source / "a" / "pipe"], {}


def _socket_in_input(tmp_path, source, out):
    listener = socket.socket(socket.AF_UNIX)
    # Unix socket paths are short: bind it relative to the tree's directory.
    cwd = os.getcwd()
    os.chdir(source)
    try:
        listener.bind("sock")
    finally:
        os.chdir(cwd)
    listener.close()
    return [], {}


def _input_replaced_by_fifo_after_the_walk(tmp_path, source, out):
    (source / "top.txt").unlink()
    os.mkfifo(source / "top.txt")
    return [source / "top.txt"], {}


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.parametrize("arrange, refused", [
    (_hard_link_to_outside, None),
    (_fifo_at_destination, "top.txt"),
    (_fifo_on_the_way, "c"),
    (_fifo_in_input, "pipe"),
    (_socket_in_input, "sock"),
], ids=["hard-link-in-output", "fifo-at-destination", "fifo-on-the-way", "fifo-in-input", "socket-in-input"])
def test_special_files_are_refused_and_links_replaced_not_written_through(
        tmp_path, source, key, arrange, refused):
    out = tmp_path / "out"
    fifos, kept = arrange(tmp_path, source, out)

    error = _run_bounded(encrypt_dir, source, out, key, fifos=fifos)

    written = {path.relative_to(out).as_posix(): path.read_bytes()
               for path in out.rglob("*") if stat.S_ISREG(path.lstat().st_mode)}
    if refused is None:
        assert error is None
        assert {path: Fernet(key).decrypt(token) for path, token in written.items()} == TREE
    else:
        assert isinstance(error, OSError) and error.errno == errno.EINVAL, error
        assert "not a regular file" in str(error) and os.path.basename(error.filename) == refused
        # Refused before the first file was written: nothing of the tree, no partial file.
        assert written == {}
    for path, content in kept.items():
        assert path.read_bytes() == content


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_input_replaced_by_a_fifo_after_the_walk_is_not_waited_for(tmp_path, source, key, monkeypatch):
    from separator.helpers import encrypt

    walk = encrypt._plan

    def walk_then_replace(*walk_arguments):
        plan = walk(*walk_arguments)
        _input_replaced_by_fifo_after_the_walk(tmp_path, source, tmp_path / "out")
        return plan

    monkeypatch.setattr(encrypt, "_plan", walk_then_replace)
    error = _run_bounded(encrypt_dir, source, tmp_path / "out", key, fifos=[source / "top.txt"])
    assert isinstance(error, OSError) and error.errno == errno.EINVAL
    # Files before it in the walk were written; no partial file is left behind.
    names = [path.name for path in (tmp_path / "out").rglob("*")]
    assert "top.txt" not in names and not [name for name in names if name.endswith(".partial")]


def _umask():
    """The process's file-creation mask, read without setting it (Linux)."""
    try:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1], 8) for line in status if line.startswith("Umask:"))
    except (OSError, StopIteration):
        pytest.skip("the file-creation mask cannot be read here")


def test_outputs_keep_the_permissions_of_new_files(tmp_path, source, key):
    encrypt_dir(source, tmp_path / "enc", key)
    umask = _umask()
    assert stat.S_IMODE((tmp_path / "enc" / "top.txt").stat().st_mode) == 0o666 & ~umask


# ---------------------------------------------------------------------------
# Replacing a file keeps its permissions; an output reached through a mount is the input
# ---------------------------------------------------------------------------

@BOTH
@pytest.mark.parametrize("existing_mode, expected_mode", [
    (0o600, 0o600),
    (0o640, 0o640),
    (0o400, 0o400),
    (0o4755, 0o755),  # special bits are not carried over
], ids=["0600", "0640", "read-only", "set-user-id"])
def test_replaced_file_keeps_its_permission_bits(tmp_path, source, key, transform, existing_mode, expected_mode):
    if transform is decrypt_dir:
        encrypt_dir(source, tmp_path / "in", key)
        source = tmp_path / "in"
    destination = tmp_path / "out" / "a" / "sibling.txt"
    destination.parent.mkdir(parents=True)
    destination.write_bytes(b"private")
    destination.chmod(existing_mode)
    old_umask = os.umask(0o022)
    try:
        transform(source, tmp_path / "out", key)
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(destination.stat().st_mode) == expected_mode
    assert destination.read_bytes() != b"private"


@pytest.fixture
def bind_mount():
    """``mount(source, target)`` binds a folder at another place; every mount is undone afterwards."""
    mounted = []

    def mount(source, target):
        target.mkdir(parents=True, exist_ok=True)
        result = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True)
        if result.returncode != 0:
            pytest.skip("no permission to make a bind mount here")
        mounted.append(target)

    yield mount
    for target in reversed(mounted):
        subprocess.run(["umount", str(target)], check=True)


@BOTH
@pytest.mark.parametrize("view_of, output", [
    ("", "view"),
    ("a", "view"),
    ("a", "view/new/deeper"),
    ("a/b", "out"),
], ids=["input-root", "input-subfolder", "new-folder-inside", "subfolder-of-the-output"])
def test_output_reaching_the_input_through_a_bind_mount_is_refused(
    tmp_path, source, key, transform, bind_mount, view_of, output
):
    if transform is decrypt_dir:
        encrypt_dir(source, tmp_path / "tokens", key)
        (tmp_path / "tokens").rename(tmp_path / "in")
    else:
        source.rename(tmp_path / "in")
    input_root = tmp_path / "in"
    # "view" shows an input folder at another place; "out/a/b" (where a/b/c/deep.wav is written) does too.
    bind_mount(input_root / view_of, tmp_path / ("out/a/b" if output == "out" else "view"))
    before = _read_tree(input_root)
    with pytest.raises(ValueError, match="must not be the input directory"):
        transform(input_root, tmp_path / output, key)
    assert _read_tree(input_root) == before
