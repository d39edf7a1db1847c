"""The local API token: made and kept by the server side, read by local clients."""
import base64
import os
import stat

import pytest

from zentrova_anpr import zentrova_anpr_server_config as cfg

URLSAFE = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def token_file(home):
    path = home / "server" / "api_token"

    def write(text, mode=0o600):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        os.chmod(path, mode)
        return path
    return write


def assert_fresh_token(token):
    assert len(token) == 43 and set(token) <= URLSAFE
    assert len(base64.urlsafe_b64decode(token + "=")) == 32
    # Canonical encoding of 32 bytes: decoding and encoding again gives the same text.
    assert base64.urlsafe_b64encode(base64.urlsafe_b64decode(token + "=")).rstrip(b"=") == \
        token.encode()


def test_first_call_creates_the_directories_and_a_private_token_file(home):
    token = cfg.ensure_api_token()
    assert_fresh_token(token)
    path = home / "server" / "api_token"
    assert path.read_text() == token + "\n"
    assert mode_of(path) == 0o600
    assert sorted(os.listdir(path.parent)) == ["api_token"]  # no temporary file left behind


def test_second_call_returns_the_stored_token_without_rewriting(home):
    token = cfg.ensure_api_token()
    before = os.stat(home / "server" / "api_token")
    assert cfg.ensure_api_token() == token
    after = os.stat(home / "server" / "api_token")
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def test_tokens_are_random():
    tokens = {cfg.ensure_api_token(rotate=True) for _ in range(20)}
    assert len(tokens) == 20
    for token in tokens:
        assert_fresh_token(token)


@pytest.mark.parametrize(
    "content, kept",
    [
        ("\n  " + "k" * 43 + "  \n\n", "k" * 43),
        ("x" * 32 + "\n", "x" * 32),  # hand-written, shorter than a generated one
        ("y" * 31 + "\n", None),
        ("   \n", None),
        ("", None),
    ],
)
def test_stored_token_is_kept_only_when_long_enough(token_file, content, kept):
    path = token_file(content)
    token = cfg.ensure_api_token()
    if kept is None:
        assert_fresh_token(token)
        assert path.read_text() == token + "\n"
    else:
        assert token == kept
        assert path.read_text() == content


@pytest.mark.parametrize("rotate", [True, 1, "yes"])
def test_rotate_replaces_a_valid_token_and_narrows_the_mode(token_file, rotate):
    path = token_file("v" * 43 + "\n", mode=0o644)
    token = cfg.ensure_api_token(rotate=rotate)
    assert token != "v" * 43
    assert_fresh_token(token)
    assert path.read_text() == token + "\n"
    assert mode_of(path) == 0o600


@pytest.mark.parametrize("rotate", [False, 0, "", None])
def test_false_rotate_values_keep_the_token(token_file, rotate):
    token_file("v" * 43)
    assert cfg.ensure_api_token(rotate) == "v" * 43


def test_kept_token_in_a_file_others_can_read_is_made_private(token_file):
    path = token_file("w" * 43 + "\n", mode=0o644)
    assert cfg.ensure_api_token() == "w" * 43
    assert mode_of(path) == 0o600
    assert path.read_text() == "w" * 43 + "\n"


def test_server_side_ignores_the_client_variable(monkeypatch, token_file):
    token_file("s" * 43)
    monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", "c" * 43)
    assert cfg.ensure_api_token() == "s" * 43


def test_concurrent_first_calls_agree_on_one_token(monkeypatch, home):
    # Another process stores its token between our look and our write: we must use its token
    # rather than replace it, or the server and the clients would hold different ones.
    real_link = os.link
    theirs = "t" * 43

    def link_after_other_process(src, dst, *args, **kwargs):
        with open(dst, "x") as other:
            other.write(theirs + "\n")
        return real_link(src, dst, *args, **kwargs)

    monkeypatch.setattr(os, "link", link_after_other_process)
    assert cfg.ensure_api_token() == theirs
    path = home / "server" / "api_token"
    assert path.read_text() == theirs + "\n"
    assert sorted(os.listdir(path.parent)) == ["api_token"]


@pytest.mark.parametrize("no_link", ["raises", "missing"])
def test_first_token_is_stored_where_links_are_not_supported(monkeypatch, home, no_link):
    if no_link == "raises":
        def refuse(*args, **kwargs):
            raise PermissionError(1, "Operation not permitted")
        monkeypatch.setattr(os, "link", refuse)
    else:
        monkeypatch.delattr(os, "link")
    token = cfg.ensure_api_token()
    assert_fresh_token(token)
    path = home / "server" / "api_token"
    assert path.read_text() == token + "\n" and mode_of(path) == 0o600
    assert sorted(os.listdir(path.parent)) == ["api_token"]


def test_failed_write_keeps_the_old_token_and_leaves_no_temporary_file(monkeypatch, token_file):
    path = token_file("o" * 43 + "\n")

    def failing_replace(src, dst):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", failing_replace)
    with pytest.raises(OSError, match="No space left"):
        cfg.ensure_api_token(rotate=True)
    assert path.read_text() == "o" * 43 + "\n"
    assert sorted(os.listdir(path.parent)) == ["api_token"]


def test_directory_in_place_of_the_token_file(home):
    (home / "server" / "api_token").mkdir(parents=True)
    with pytest.raises(OSError):
        cfg.ensure_api_token()
    assert cfg.local_api_token() == ""


def test_unwritable_home_raises_the_os_error(monkeypatch, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(blocker))
    with pytest.raises(OSError):
        cfg.ensure_api_token()


def test_content_that_is_not_text_propagates(token_file):
    path = token_file("")
    path.write_bytes(b"\xff\xfe\xfa" * 20)
    with pytest.raises(UnicodeDecodeError):
        cfg.ensure_api_token()
    with pytest.raises(UnicodeDecodeError):
        cfg.local_api_token()


@pytest.mark.parametrize(
    "env, file, expected",
    [
        ("  from-env  ", "f" * 43, "from-env"),
        ("   ", "  " + "f" * 43 + "\n", "f" * 43),  # blank counts as unset
        (None, "short\n", "short"),  # no length rule on the client side
        (None, "", ""),
        (None, None, ""),
        ("e", None, "e"),
    ],
)
def test_local_token_prefers_the_environment(monkeypatch, token_file, env, file, expected):
    if env is not None:
        monkeypatch.setenv("ZENTROVA_ANPR_API_TOKEN", env)
    if file is not None:
        token_file(file)
    assert cfg.local_api_token() == expected


def test_local_token_creates_and_changes_nothing(home, token_file):
    assert cfg.local_api_token() == ""
    assert not home.exists()
    path = token_file("abc", mode=0o644)
    assert cfg.local_api_token() == "abc"
    assert path.read_text() == "abc" and mode_of(path) == 0o644


def test_local_token_matches_what_the_server_stored():
    token = cfg.ensure_api_token()
    assert cfg.local_api_token() == token
