"""Model files, the llama-server installer and removal, against the local stand-in of the hub,
its mirror, the download bucket and the release site."""
import hashlib
import os
import platform
import sys

import pytest

from fakes.hub_server import FakeHubServer, make_tar_gz, make_zip
from fakes.llama_server import write_program

LLM = "Qwen3VL-2B-Instruct-Q4_K_M.gguf"
PROJ = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"
REPO_PATH = "/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/"


@pytest.fixture
def L():
    from zentrova_anpr import zentrova_anpr_mmc_local
    return zentrova_anpr_mmc_local


@pytest.fixture
def hub():
    server = FakeHubServer().start()
    yield server
    server.stop()


@pytest.fixture
def home(L, hub, tmp_path, monkeypatch):
    """Points every directory and address of the module at the test's own places."""
    root = tmp_path / "home" / ".zentrova"
    monkeypatch.setattr(L, "_MODEL_DIR", str(root / "models" / "vlm"))
    monkeypatch.setattr(L, "_BIN_DIR", str(root / "bin"))
    monkeypatch.setattr(L, "_BIN_MARKER", str(root / "bin" / "llama_server_path.txt"))
    monkeypatch.setattr(L, "_DEV_DIR", "")
    monkeypatch.setattr(L, "_HF_MIRROR", hub.endpoint("mirror"))
    monkeypatch.setattr(L, "_S3_BASE", hub.bucket_base)
    monkeypatch.setattr(L, "_LLAMA_API_LATEST", hub.api_latest)
    monkeypatch.setattr(L, "_LLAMA_DL_BASE", hub.download_base)
    monkeypatch.setenv("HF_ENDPOINT", hub.endpoint("hub"))
    monkeypatch.delenv("ZENTROVA_LLAMA_SERVER", raising=False)
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    return root


def model_dir(L):
    return L._MODEL_DIR


# --- model files ---------------------------------------------------------------------------

def test_present_files_are_used_without_traffic(L, hub, home):
    os.makedirs(model_dir(L))
    for name in (LLM, PROJ):
        with open(os.path.join(model_dir(L), name), "wb") as f:
            f.write(b"gguf")
    out = L.ensure_models()
    assert out == {"llm": os.path.join(model_dir(L), LLM), "mmproj": os.path.join(model_dir(L), PROJ),
                   "dir": model_dir(L), "llm_file": LLM, "mmproj_file": PROJ}
    assert hub.requests == []


@pytest.mark.parametrize("holders,caller,expected_source", [
    ({"hub"}, None, "hub"),
    ({"mirror"}, None, "mirror"),
    ({"custom"}, "custom", "custom"),
    ({"custom", "bucket"}, "", "bucket"),  # an empty endpoint is no endpoint
    ({"bucket"}, "custom", "bucket"),
    ({"mirror", "custom", "bucket"}, "custom", "mirror"),
])
def test_download_sources_in_order(L, hub, home, holders, caller, expected_source):
    for site in ("hub", "mirror", "custom"):
        if site in holders:
            hub.sites[site] = {LLM: f"from-{site}".encode(), PROJ: b"p-" + site.encode()}
    if "bucket" in holders:
        hub.bucket.update({LLM: b"from-bucket", PROJ: b"p-bucket"})
    env_before = dict(os.environ)
    endpoint = hub.endpoint(caller) if caller else caller
    out = L.ensure_models(endpoint, True)
    with open(out["llm"], "rb") as f:
        assert f.read() == f"from-{expected_source}".encode()
    assert dict(os.environ) == env_before
    order = ["hub", "mirror"] + (["custom"] if caller else []) + ["data"]
    tried = []
    for p in hub.paths():
        if LLM not in p:
            continue
        site = p.split("/")[1]
        if site not in tried:
            tried.append(site)
    assert tried == order[:order.index("data" if expected_source == "bucket" else expected_source) + 1]


def test_zero_byte_file_counts_as_missing(L, hub, home):
    os.makedirs(model_dir(L))
    open(os.path.join(model_dir(L), LLM), "wb").close()
    hub.sites["hub"] = {LLM: b"weights"}
    assert open(L._resolve_file(LLM, None, None, True), "rb").read() == b"weights"


def test_development_directory(L, hub, home, tmp_path, monkeypatch):
    dev = tmp_path / "dev"
    dev.mkdir()
    (dev / LLM).write_bytes(b"w")
    (dev / PROJ).write_bytes(b"p")
    monkeypatch.setattr(L, "_DEV_DIR", str(dev))
    out = L.ensure_models(allow_download=False)
    assert out["llm"] == str(dev / LLM) and out["dir"] == model_dir(L)
    assert not os.path.exists(model_dir(L))


def test_downloads_disabled(L, hub, home):
    with pytest.raises(FileNotFoundError) as err:
        L.ensure_models(None, False)
    assert str(err.value) == LLM + " not found and downloads disabled"
    assert not os.path.exists(model_dir(L)) and hub.requests == []


@pytest.mark.parametrize("digest_of", [lambda d: d.upper(), lambda d: "0" * 64])
def test_digest_mismatch_tries_every_source(L, hub, home, digest_of):
    data = b"weights"
    hub.sites["hub"] = {LLM: data}
    hub.sites["mirror"] = {LLM: data}
    hub.bucket[LLM] = data
    with pytest.raises(RuntimeError) as err:
        L._resolve_file(LLM, digest_of(hashlib.sha256(data).hexdigest()), None, True)
    assert str(err.value) == f"could not obtain {LLM}; place it in {model_dir(L)}"
    assert any(p.startswith("/data/vlm/") for p in hub.paths())


def test_digest_picks_the_right_copy(L, hub, home):
    good = b"the real weights"
    hub.sites["hub"] = {LLM: b"tampered"}
    hub.bucket[LLM] = good
    path = L._resolve_file(LLM, hashlib.sha256(good).hexdigest(), None, True)
    assert open(path, "rb").read() == good
    assert L._sha256(path) == hashlib.sha256(good).hexdigest()


def test_missing_hub_client_goes_to_bucket(L, hub, home, monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    hub.sites["hub"] = {LLM: b"hub"}
    hub.bucket[LLM] = b"bucket"
    assert open(L._resolve_file(LLM, None, None, True), "rb").read() == b"bucket"
    assert not [p for p in hub.paths() if "/resolve/" in p]


def test_hub_endpoint_goes_with_each_call(L, hub, home, monkeypatch):
    calls = []
    import huggingface_hub

    def fake_download(**kw):
        calls.append((kw["endpoint"], os.environ.get("HF_ENDPOINT")))
        raise OSError("offline")
    monkeypatch.setattr(huggingface_hub, "hf_hub_download", fake_download)
    assert L._dl_hf(LLM, os.path.join(str(home), LLM), "http://127.0.0.1:1/x") is False
    assert L._dl_hf(LLM, os.path.join(str(home), LLM), None) is False
    monkeypatch.delenv("HF_ENDPOINT")
    assert L._dl_hf(LLM, os.path.join(str(home), LLM), "") is False
    assert calls == [("http://127.0.0.1:1/x", hub.endpoint("hub")),
                     (hub.endpoint("hub"), hub.endpoint("hub")), (None, None)]


@pytest.mark.parametrize("entry,created", [
    ((500, b"oops"), False),
    ((200, b""), True),
    ((200, b"partial", 1000), False),   # connection ends before the declared length
])
def test_bucket_failures(L, hub, home, entry, created):
    os.makedirs(model_dir(L))
    dest = os.path.join(model_dir(L), LLM)
    hub.bucket[LLM] = entry
    assert L._dl_s3(LLM, dest) is False
    assert os.path.exists(dest) is created
    assert [n for n in os.listdir(model_dir(L)) if n != LLM] == []


def test_bucket_error_keeps_existing_file(L, hub, home):
    os.makedirs(model_dir(L))
    dest = os.path.join(model_dir(L), LLM)
    open(dest, "wb").write(b"earlier")
    hub.bucket[LLM] = (404, b"")
    assert L._dl_s3(LLM, dest) is False
    assert open(dest, "rb").read() == b"earlier"


def test_runner_resolves_missing_paths(L, monkeypatch):
    seen = []

    def resolve(name, sha, endpoint, allow):
        seen.append((name, sha, endpoint, allow))
        raise FileNotFoundError(name + " not found and downloads disabled")
    monkeypatch.setattr(L, "_resolve_file", resolve)
    with pytest.raises(FileNotFoundError):
        L.zv_anpr_mmc_local(mmproj_path="/p", sha256_llm="ab", hf_endpoint="http://e",
                            allow_download=0)
    assert seen == [(LLM, "ab", "http://e", False)]


# --- program lookup ------------------------------------------------------------------------

def test_lookup_order(L, home, tmp_path, monkeypatch):
    assert L.find_server_bin("/does/not/exist") == "/does/not/exist"
    assert L.find_server_bin() == "llama-server"
    on_path = tmp_path / "path"
    on_path.mkdir()
    program = write_program(on_path)
    monkeypatch.setenv("PATH", f"{on_path}:/usr/bin")
    assert L.find_server_bin(None) == program
    os.makedirs(L._BIN_DIR)
    marked = write_program(tmp_path)
    with open(L._BIN_MARKER, "w") as f:
        f.write(f"  {marked}\n")
    assert L.find_server_bin() == marked
    monkeypatch.setenv("ZENTROVA_LLAMA_SERVER", "/no/such/program")
    assert L.find_server_bin() == marked
    monkeypatch.setenv("ZENTROVA_LLAMA_SERVER", str(on_path))
    assert L.find_server_bin() == str(on_path)


@pytest.mark.parametrize("content", ["", "/gone/llama-server", b"\xff\xfe\x00bad"])
def test_unusable_marker_is_skipped(L, home, content):
    os.makedirs(L._BIN_DIR)
    with open(L._BIN_MARKER, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode())
    assert L.find_server_bin() == "llama-server"


@pytest.mark.parametrize("system,machine,expected", [
    ("Windows", "AMD64", ("windows", "x64")), ("Linux", "aarch64", ("linux", "arm64")),
    ("Darwin", "arm64", ("darwin", "arm64")), ("Linux", "armv7l", ("linux", "armv7l")),
    ("FreeBSD", "X86_64", ("freebsd", "x64")),
])
def test_os_arch(L, monkeypatch, system, machine, expected):
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "machine", lambda: machine)
    assert L._os_arch() == expected


@pytest.mark.parametrize("s,variant,expected", [
    ("linux", "cuda", (None, "no prebuilt CUDA build for Linux — build llama.cpp from source for CUDA speed")),
    ("linux", "vulkan", ("llama-b1-bin-ubuntu-vulkan-x64.tar.gz", "")),
    ("linux", "metal", ("llama-b1-bin-ubuntu-x64.tar.gz", "")),
    ("darwin", "cuda", ("llama-b1-bin-macos-x64.tar.gz", "")),
    ("windows", "cuda", ("llama-b1-bin-win-cuda-13.3-x64.zip", "may also need cudart-llama-bin-win-cuda-*.zip on PATH")),
    ("windows", "vulkan", ("llama-b1-bin-win-cpu-x64.zip", "")),
    ("freebsd", "cpu", (None, "unsupported platform freebsd/x64")),
])
def test_llama_asset(L, s, variant, expected):
    assert L._llama_asset("b1", s, "x64", variant) == expected


def test_find_in_tree(L, tmp_path):
    deep = tmp_path / "a" / "b"
    deep.mkdir(parents=True)
    (deep / "llama-server.exe").write_bytes(b"x")
    assert L._find_in_tree(str(tmp_path), "llama-server") == str(deep / "llama-server.exe")
    (deep / "llama-server").write_bytes(b"x")
    assert L._find_in_tree(str(tmp_path), "llama-server") == str(deep / "llama-server")
    assert L._find_in_tree(str(tmp_path), "other") is None


@pytest.mark.parametrize("mode,runs", [
    ("ok", True), ("version_silent", True), ("version_loader_error", False)])
def test_start_probe(L, tmp_path, mode, runs):
    assert L._server_bin_runs(write_program(tmp_path, mode=mode)) is runs


def test_start_probe_failures(L, tmp_path):
    assert L._server_bin_runs(str(tmp_path / "missing")) is False
    plain = tmp_path / "not-executable"
    plain.write_text("#!/bin/sh\nexit 0\n")
    assert L._server_bin_runs(str(plain)) is False
    with pytest.raises(TypeError):
        L._server_bin_runs(p=str(plain))


# --- installation --------------------------------------------------------------------------

def program_bytes(tmp_path, mode="ok"):
    d = tmp_path / f"src-{mode}"
    d.mkdir(exist_ok=True)
    with open(write_program(d, mode=mode), "rb") as f:
        return f.read()


@pytest.fixture
def linux(L, monkeypatch):
    monkeypatch.setattr(L, "_os_arch", lambda: ("linux", "x64"))
    monkeypatch.setattr(L, "_gpu_present", lambda: False)


CPU_ASSET = "llama-b9999-bin-ubuntu-x64.tar.gz"
VULKAN_ASSET = "llama-b9999-bin-ubuntu-vulkan-x64.tar.gz"


def test_install_then_reuse(L, hub, home, linux, tmp_path):
    hub.releases["b9999"] = {CPU_ASSET: make_tar_gz([
        ("build/bin/llama-server", program_bytes(tmp_path)), ("build/bin/libllama.so", b"lib")])}
    info = L.download_server_bin(variant="cpu")
    release = os.path.join(L._BIN_DIR, "llama-b9999-cpu")
    assert info == {"path": os.path.join(release, "build", "bin", "llama-server"),
                    "variant": "cpu", "tag": "b9999", "note": ""}
    assert os.stat(info["path"]).st_mode & 0o777 == 0o755
    assert open(L._BIN_MARKER).read() == info["path"]
    assert os.listdir(release) == ["build"]  # the archive itself is gone
    assert L.find_server_bin() == info["path"]
    before = len(hub.requests)
    again = L.download_server_bin(variant="vulkan", tag="b1")
    assert again == {"path": info["path"], "variant": "existing", "tag": None,
                     "note": "already available"}
    assert len(hub.requests) == before


def test_force_downloads_again(L, hub, home, linux, tmp_path):
    hub.releases["b9999"] = {CPU_ASSET: make_tar_gz([("llama-server", program_bytes(tmp_path))])}
    L.download_server_bin("cpu")
    info = L.download_server_bin("cpu", None, True)
    assert info["variant"] == "cpu"
    assert hub.paths().count(f"/ggml-org/llama.cpp/releases/download/b9999/{CPU_ASSET}") == 2


def test_vulkan_failing_probe_falls_back_to_cpu(L, hub, home, linux, tmp_path, monkeypatch):
    monkeypatch.setattr(L, "_gpu_present", lambda: True)
    hub.releases["b9999"] = {
        VULKAN_ASSET: make_tar_gz([("llama-server", program_bytes(tmp_path, "version_loader_error"))]),
        CPU_ASSET: make_tar_gz([("llama-server", program_bytes(tmp_path))])}
    info = L.download_server_bin()
    assert info["variant"] == "cpu" and info["path"].startswith(
        os.path.join(L._BIN_DIR, "llama-b9999-cpu"))


def test_linux_cuda_has_no_build(L, hub, home, linux):
    with pytest.raises(RuntimeError) as err:
        L.download_server_bin(variant="cuda")
    assert str(err.value) == (
        "could not obtain llama-server (linux/x64); build from source and set "
        "ZENTROVA_LLAMA_SERVER. Details: cuda: no prebuilt CUDA build for Linux — build "
        "llama.cpp from source for CUDA speed")
    assert hub.paths() == ["/repos/ggml-org/llama.cpp/releases/latest"]


def assert_nothing_installed(L, home):
    assert not os.path.exists(L._BIN_MARKER)
    assert not os.path.exists(os.path.join(L._BIN_DIR, "llama-b9999-cpu"))
    assert not os.path.exists(str(home / "evil"))
    assert not os.path.exists(str(home.parent / "evil"))


@pytest.mark.parametrize("members", [
    [("../evil", b"x"), ("llama-server", b"#!/bin/sh\nexit 0\n")],
    [("llama-server", b"#!/bin/sh\nexit 0\n"), ("/tmp/evil-abs", b"x")],
    [("llama-server", b"#!/bin/sh\nexit 0\n"), ("out", "../../evil", "symlink")],
    [("llama-server", b"#!/bin/sh\nexit 0\n"), ("sub/../../evil", b"x")],
])
def test_unsafe_archive_installs_nothing(L, hub, home, linux, members):
    hub.releases["b9999"] = {CPU_ASSET: make_tar_gz(members)}
    with pytest.raises(RuntimeError, match="cpu: unsafe archive member"):
        L.download_server_bin(variant="cpu")
    assert_nothing_installed(L, home)
    assert not os.path.exists("/tmp/evil-abs")


def test_wrong_digest_installs_nothing(L, hub, home, linux, tmp_path):
    hub.releases["b9999"] = {CPU_ASSET: make_tar_gz([("llama-server", program_bytes(tmp_path))])}
    hub.digests["b9999"] = {CPU_ASSET: "0" * 64}
    with pytest.raises(RuntimeError, match="cpu: SHA-256 mismatch for " + CPU_ASSET):
        L.download_server_bin(variant="cpu")
    assert_nothing_installed(L, home)


def test_missing_digest_is_warned_about(L, hub, home, linux, tmp_path, capsys):
    hub.releases["b9999"] = {CPU_ASSET: make_tar_gz([("llama-server", program_bytes(tmp_path))])}
    hub.digests["b9999"] = {CPU_ASSET: None}
    assert L.download_server_bin(variant="cpu")["variant"] == "cpu"
    err = capsys.readouterr().err
    assert f"no published SHA-256 digest for {CPU_ASSET}" in err


@pytest.mark.parametrize("tag", ["../x", "b1/../../x", "b1 x", "..", "b1\n"])
def test_unplain_tags_are_refused(L, hub, home, linux, tag):
    with pytest.raises(ValueError, match="release tag"):
        L.download_server_bin(variant="cpu", tag=tag)
    hub.latest_tag = tag
    with pytest.raises(ValueError, match="release tag"):
        L.download_server_bin(variant="cpu")
    assert not os.path.exists(L._BIN_DIR)


@pytest.mark.parametrize("variant", ["../../x", "cpu/..", ""])
def test_unplain_variants_are_refused(L, hub, home, linux, variant):
    with pytest.raises(ValueError, match="variant"):
        L.download_server_bin(variant=variant, tag="b9999")
    assert not os.path.exists(L._BIN_DIR) and hub.requests == []


def test_broken_transfer_installs_nothing(L, hub, home, linux, tmp_path):
    hub.releases["b9999"] = {CPU_ASSET: make_tar_gz([("llama-server", program_bytes(tmp_path))])}
    hub.digests["b9999"] = {CPU_ASSET: None}
    hub.truncated.add(CPU_ASSET)
    with pytest.raises(RuntimeError, match="cpu: incomplete download of " + CPU_ASSET):
        L.download_server_bin(variant="cpu")
    assert_nothing_installed(L, home)
    hub.truncated.clear()
    assert L.download_server_bin(variant="cpu")["variant"] == "cpu"


def test_reused_empty_release_dir_reports_missing_program(L, hub, home, linux):
    os.makedirs(os.path.join(L._BIN_DIR, "llama-b9999-cpu"))
    with pytest.raises(RuntimeError, match="cpu: llama-server not in archive$"):
        L.download_server_bin(variant="cpu")


@pytest.mark.parametrize("members", [[("../evil.txt", b"x")], [("C:/evil.txt", b"x")],
                                     [("/abs.txt", b"x")], [("a\\..\\..\\evil.txt", b"x")]])
def test_unsafe_zip_is_refused(L, hub, home, tmp_path, members):
    hub.releases["b1"] = {"pkg.zip": make_zip([("ok.txt", b"fine")] + members)}
    dest = tmp_path / "rel"
    with pytest.raises(RuntimeError, match="unsafe archive member"):
        L._download_extract(hub.download_base + "/b1/pkg.zip", str(dest))
    assert not dest.exists()


def test_zip_unpacks(L, hub, tmp_path):
    hub.releases["b1"] = {"pkg.zip": make_zip([("bin/llama-server.exe", b"MZ")])}
    L._download_extract(hub.download_base + "/b1/pkg.zip", str(tmp_path / "rel"))
    assert os.listdir(tmp_path / "rel") == ["bin"]


# --- removal -------------------------------------------------------------------------------

def test_removal_when_nothing_installed(L, home):
    assert L.remove_server_bin() == {"removed": [], "freed_bytes": 0, "dir": L._BIN_DIR}
    assert L.remove_models() == {"removed": [], "freed_bytes": 0, "dir": L._MODEL_DIR}


def test_remove_server_bin_twice(L, home):
    rel = os.path.join(L._BIN_DIR, "llama-b1-cpu", "build")
    os.makedirs(rel)
    open(os.path.join(rel, "llama-server"), "wb").write(b"x" * 1000)
    open(L._BIN_MARKER, "w").write(os.path.join(rel, "llama-server"))
    os.symlink("/no/such/target", os.path.join(rel, "broken"))
    size = 1000 + len(os.path.join(rel, "llama-server"))
    assert L._dir_size(L._BIN_DIR) == size
    assert L.remove_server_bin() == {"removed": [L._BIN_DIR], "freed_bytes": size,
                                     "dir": L._BIN_DIR}
    assert not os.path.exists(L._BIN_DIR)
    assert L.remove_server_bin() == {"removed": [], "freed_bytes": 0, "dir": L._BIN_DIR}


def test_file_in_place_of_directory(L, home):
    os.makedirs(os.path.dirname(L._MODEL_DIR))
    open(L._MODEL_DIR, "wb").write(b"12345")
    assert L.remove_models() == {"removed": [L._MODEL_DIR], "freed_bytes": 0,
                                 "dir": L._MODEL_DIR}
    assert not os.path.exists(L._MODEL_DIR)


def test_partial_removal_reports_what_is_left(L, home, monkeypatch):
    os.makedirs(L._MODEL_DIR)
    open(os.path.join(L._MODEL_DIR, LLM), "wb").write(b"w" * 300)
    open(os.path.join(L._MODEL_DIR, PROJ), "wb").write(b"p" * 50)

    def stubborn(path):  # deletes one file, cannot delete the other
        os.remove(os.path.join(path, LLM))
        return True
    monkeypatch.setattr(L, "_rm_path", stubborn)
    out = L.remove_models()
    assert out["removed"] == [L._MODEL_DIR] and out["freed_bytes"] == 300
    assert out["left"] == [L._MODEL_DIR, os.path.join(L._MODEL_DIR, PROJ)]


def test_rm_path_keeps_link_target(L, tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    (target / "f").write_bytes(b"x")
    link = tmp_path / "link"
    link.symlink_to(target)
    assert L._rm_path(str(link)) is True
    assert (target / "f").exists() and not link.exists()
    assert L._rm_path(str(tmp_path / "nothing")) is False
