# The bench scripts' client of a running `vellarn --serve`: commands over HTTP with the token of
# the server's first line, and a scan of an image followed by the recovery of every file found.
import json
import time
import urllib.request


class Serve:
    def __init__(self, serve_json):
        ready = json.loads(open(serve_json).readline())
        self.port, self.token = ready["port"], ready["token"]

    def call(self, command, req):
        r = urllib.request.Request(f"http://127.0.0.1:{self.port}/invoke/{command}",
                                   data=json.dumps({"req": req}).encode(),
                                   headers={"X-Vellarn-Token": self.token, "Content-Type": "application/json"})
        answer = json.loads(urllib.request.urlopen(r, timeout=3600).read())
        if "ok" not in answer:
            raise SystemExit(f"{command}: {answer}")
        return answer["ok"]

    def wait(self, job):
        while True:
            status = self.call("job_status", {"jobId": job})
            if status["state"] != "running":
                return status
            time.sleep(0.5)

    def scan_and_recover(self, image, dest):
        """The recover job's id and final status, after a scan of image listing live files too."""
        scan = self.call("start_scan", {"path": image, "includeLive": True})
        self.wait(scan)
        recover = self.call("start_recover", {"jobId": scan, "candidateIds": [], "destDir": dest, "allMatching": True})
        return recover, self.wait(recover)
