#!/usr/bin/env python3
"""An MCP client of our own making, written apart from frim's code: it starts `frim mcp` as
an agent host would, speaks JSON-RPC 2.0 line by line over the pipes and checks the answers.

usage: client.py FRIM_BINARY WORKSPACE
"""
import json
import os
import subprocess
import sys


class Client:
    def __init__(self, frim, workspace):
        self.proc = subprocess.Popen(
            [frim, "mcp", "--workspace", workspace],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.next_id = 0

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def request(self, method, params=None, id=None):
        if id is None:
            self.next_id += 1
            id = self.next_id
        message = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        line = self.proc.stdout.readline()
        check(line.endswith(b"\n"), "reply ends with a line feed: %r" % line)
        reply = json.loads(line)
        check(reply.get("jsonrpc") == "2.0", "jsonrpc 2.0 in %r" % reply)
        check(reply.get("id") == id, "id %r echoed in %r" % (id, reply))
        return reply

    def call(self, name, arguments):
        reply = self.request("tools/call", {"name": name, "arguments": arguments})
        result = reply["result"]
        check(len(result["content"]) == 1 and result["content"][0]["type"] == "text", "one text item")
        return result["isError"], json.loads(result["content"][0]["text"])

    def close(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        status = self.proc.wait(timeout=60)
        err = self.proc.stderr.read()
        return status, rest, err


def check(cond, what):
    if not cond:
        print("FAILED: " + what)
        sys.exit(1)


def main():
    frim, workspace = sys.argv[1], sys.argv[2]
    c = Client(frim, workspace)

    init = c.request("initialize", {
        "protocolVersion": "2024-11-05", "capabilities": {},
        "clientInfo": {"name": "python-check", "version": "1"}})["result"]
    check(init["protocolVersion"] == "2024-11-05", "protocol version")
    check(init["serverInfo"]["name"] == "frim", "server name")
    check("tools" in init["capabilities"], "tools capability")
    c.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    check(c.request("ping", id="text-id")["result"] == {}, "ping")

    tools = c.request("tools/list")["result"]["tools"]
    names = [t["name"] for t in tools]
    check(names == ["frim_doctor", "frim_init_storyboard", "frim_validate_storyboard", "frim_render",
                    "frim_polish_recording", "frim_export_subtitles"], "tool names %r" % names)

    is_error, made = c.call("frim_init_storyboard", {"name": "Python check", "locales": ["en", "ja"]})
    check(not is_error, "init succeeded: %r" % made)
    path = os.path.join(os.path.realpath(workspace), "frim.yaml")
    check(made["path"] == path, "init path %r" % made["path"])
    with open(path, encoding="utf-8") as f:
        check(f.read() == made["storyboard_yaml"], "the YAML returned is the YAML written")
    check(made["scenes_count"] >= 1, "scenes counted")

    is_error, report = c.call("frim_validate_storyboard", {"storyboard_path": "frim.yaml"})
    check(not is_error and report["valid"] is True and report["errors"] == [], "valid starter: %r" % report)

    outside = os.path.join(os.path.dirname(os.path.realpath(workspace)), "outside-%d.yaml" % os.getpid())
    is_error, refused = c.call("frim_init_storyboard", {"output_path": outside})
    check(is_error and refused == {"error": "path escapes workspace"}, "outside refused: %r" % refused)
    check(not os.path.exists(outside), "nothing written outside")

    is_error, refused = c.call("frim_render", {"storyboard_path": "frim.yaml", "fps": "30"})
    check(is_error and "fps" in refused["error"], "fps as a string refused: %r" % refused)

    is_error, refused = c.call("frim_Doctor", {})
    check(is_error and refused == {"error": "unknown tool frim_Doctor"}, "unknown tool: %r" % refused)

    status, rest, err = c.close()
    check(status == 0, "exit status 0, got %d: %s" % (status, err.decode(errors="replace")))
    check(rest == b"", "nothing more on stdout: %r" % rest)
    print("ok")


if __name__ == "__main__":
    main()
