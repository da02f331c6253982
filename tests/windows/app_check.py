#!/usr/bin/env python3
"""The cross-built application under Wine, as a user's second start, the pages and a
restart meet it: the serve-only run prints its entry address, the gate answers, a library
change survives a restart, a downloaded file is served whole and in byte ranges, a second
start hands over, and a windowed start on a machine
without the WebView2 runtime shows the runtime message in a message box and exits 1.

Usage: app_check.py WINE APP_EXE. Wine's prefix and the display come from the caller; the
relay trace of user32.MessageBoxW (enabled here in the prefix) is how the box is seen.
"""
import hashlib
import http.client
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

WINE, APP = sys.argv[1], sys.argv[2]
ALREADY_OPEN = "Kelvane Podcasts já está aberto. Utiliza a janela existente."
NO_RUNTIME = ("O runtime Microsoft Edge WebView2 é necessário. Instala o WebView2 Runtime oficial "
              "da Microsoft; não é preciso abrir o navegador Edge.")
failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(f"{what} {detail}".strip())
        print(f"FAILED: {what} {detail}", file=sys.stderr)


def win_path(p):
    return "Z:" + str(p).replace("/", "\\")


def start(data, *extra, env=None):
    return subprocess.Popen([WINE, APP, "--data-dir", win_path(data), *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def first_line(proc):
    # Windows writes CRLF line ends on its standard output.
    line = proc.stdout.readline().decode("utf-8", "replace").rstrip("\r\n")
    return line


def request(host, method, path, cookie=None, body=None, origin=True, extra=None, raw=False):
    conn = http.client.HTTPConnection(host, timeout=30)
    headers = {"Host": host, **(extra or {})}
    if cookie:
        headers["Cookie"] = cookie
    if method == "POST":
        headers["Content-Type"] = "application/json"
        if origin:
            headers["Origin"] = "http://" + host
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    return r.status, r.getheaders(), data if raw else data.decode("utf-8", "replace")


def enter(entry):
    """Trades the entry address's token for the session cookie, as the window would."""
    host = entry[len("http://"):].split("/", 1)[0]
    status, headers, _ = request(host, "GET", entry[len("http://") + len(host):])
    cookie = next((v.split(";", 1)[0] for k, v in headers if k.lower() == "set-cookie"), None)
    location = next((v for k, v in headers if k.lower() == "location"), None)
    check(status in (302, 303) and location == "/" and cookie, "the entry address opens a session",
          f"{status} {location} {cookie}")
    return host, cookie


def stop(host, cookie, proc):
    status, _, _ = request(host, "POST", "/api/exit", cookie, "{}")
    check(status == 200, "exit request", str(status))
    try:
        code = proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = None
    check(code == 0, "the first copy ends in order", f"exit code {code}")


def relay_escaped(text):
    # Wine's relay trace writes non-ASCII characters of a wide string as \XXXX.
    return "".join(c if ord(c) < 128 else "\\%04x" % ord(c) for c in text)


with tempfile.TemporaryDirectory(prefix="kelvane-wine-app") as root:
    data = pathlib.Path(root) / "Dados da Zé"
    first = start(data, "--serve-only")
    entry = first_line(first)
    check(entry.startswith("http://127.0.0.1:") and "/?t=" in entry, "serve-only prints its entry address",
          repr(entry) + first.stderr.read().decode() if not entry else repr(entry))
    if entry:
        host, cookie = enter(entry)
        token = entry.split("/?t=", 1)[1]
        check(json.loads((data / "instance.json").read_text()) == {"host": host, "token": token},
              "instance.json names the running copy")
        status, _, _ = request(host, "GET", "/api/alive")
        check(status == 401, "the gate refuses a request without the session", str(status))
        status, _, body = request(host, "GET", "/api/alive", cookie)
        check(status == 200 and json.loads(body) == {"ok": True}, "/api/alive", f"{status} {body}")
        status, _, body = request(host, "POST", "/api/settings", cookie, '{"theme": "dark", "speed": 1.5}')
        check(status == 200, "a settings change", f"{status} {body}")
        episode = {"id": "ep-1", "title": "Episódio 1", "url": "https://media.example.org/ep1.mp3",
                   "date": 1700000000000, "link": "", "duration": 1800}
        podcast = {"title": "Rádio Teste", "feed": "https://feeds.example.org/show.xml", "artwork": "",
                   "author": "Alguém"}
        status, _, body = request(host, "POST", "/api/entry", cookie,
                                  json.dumps({"podcast": podcast, "episode": episode, "op": "play"}))
        check(status == 200, "an entry is recorded", f"{status} {body}")

        second = start(data, "--serve-only")
        out, err = second.communicate(timeout=120)
        check(second.returncode == 0 and out.decode().replace("\r\n", "\n") == entry + "\n",
              "a second serve-only start prints the running copy's address", f"{second.returncode} {out!r} {err!r}")
        windowed = start(data)
        out, err = windowed.communicate(timeout=120)
        check(windowed.returncode == 1 and ALREADY_OPEN in err.decode("utf-8", "replace"),
              "a second windowed start hands over", f"{windowed.returncode} {err!r}")
        stop(host, cookie, first)
        check(not (data / "instance.json").exists(), "instance.json is removed at the end")

        media = bytes((i * 7) % 251 for i in range(300_000))
        (data / "audio" / (hashlib.sha256(episode["url"].encode()).hexdigest() + ".media")).write_bytes(media)
        again = start(data, "--serve-only")
        entry = first_line(again)
        host, cookie = enter(entry)
        status, _, body = request(host, "GET", "/api/state", cookie)
        settings = json.loads(body)["state"]["settings"] if status == 200 else {}
        check(settings.get("theme") == "dark" and settings.get("speed") == 1.5,
              "the change survives a restart", f"{status} {settings}")
        # The media file, found at load as the entry's download, served whole and in ranges.
        key = hashlib.sha256(episode["url"].encode()).hexdigest()
        status, _, body = request(host, "GET", "/api/state", cookie)
        check(json.loads(body)["state"]["entries"].get(key, {}).get("downloaded") is True,
              "the media file is the entry's download")
        for wanted, status_wanted, expected in ((None, 200, media), ("bytes=70000-70999", 206, media[70000:71000]),
                                                ("bytes=-10", 206, media[-10:])):
            status, _, body = request(host, "GET", "/api/media?key=" + key, cookie,
                                      extra={"Range": wanted} if wanted else None, raw=True)
            check(status == status_wanted and body == expected, "media served", f"{wanted} {status} {len(body)}")
        stop(host, cookie, again)

    # No WebView2 runtime under Wine: the window cannot be made.
    subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/d",
                    "user32.MessageBoxW", "/f"], capture_output=True, check=True)
    env = dict(os.environ, WINEDEBUG="+relay")
    windowed = start(pathlib.Path(root) / "window", env=env)
    out, err = windowed.communicate(timeout=120)
    err = err.decode("utf-8", "replace")
    box = [line for line in err.splitlines() if "Call user32.MessageBoxW(" in line]
    check(windowed.returncode == 1, "a windowed start without the runtime exits 1", str(windowed.returncode))
    check(NO_RUNTIME in err, "the runtime message on standard error")
    check(len(box) == 1 and box[0].split("(", 1)[1].startswith("00000000,")
          and relay_escaped(NO_RUNTIME) in box[0] and 'L"Kelvane Podcasts",00000010)' in box[0],
          "one error box without owner, with the runtime message and the caption", repr(box))

if not failures:
    print("application checks passed")
sys.exit(1 if failures else 0)
