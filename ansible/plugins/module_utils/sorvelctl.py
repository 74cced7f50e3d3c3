# -*- coding: utf-8 -*-
# Runs sorvelctl on the managed host and turns its --json results into a
# module result: changed, diff, the writes, the warnings and the failure.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# The options every module of the collection takes (doc fragment velk.sorvel.sorvelctl).
SORVELCTL_ARGS = dict(
    executable=dict(type="path"),
    timeout=dict(type="int"),
)

# The results of a write that leave the service changed, or would.
CHANGING_RESULTS = ("would write", "written")


class Sorvelctl(object):
    def __init__(self, module):
        self.module = module
        self.executable = module.params["executable"] or module.get_bin_path("sorvelctl", required=True)
        self.timeout = module.params["timeout"]

    def run(self, arguments, data=None):
        """Runs sorvelctl with ARGUMENTS; returns (rc, stdout, stderr)."""
        command = [self.executable]
        if self.timeout is not None:
            command += ["--timeout", str(self.timeout)]
        return self.module.run_command(command + arguments, data=data, binary_data=True)

    def fail(self, arguments, rc, stderr, **result):
        """Fails the task with sorvelctl's own message."""
        message = stderr.strip().splitlines()[-1] if stderr.strip() else "sorvelctl exited with status %d" % rc
        self.module.fail_json(msg=message, rc=rc, command=[self.executable] + arguments, **result)

    def read_json(self, arguments):
        """The JSON document that sorvelctl prints for ARGUMENTS (show, caps)."""
        rc, out, err = self.run(arguments)
        if rc != 0:
            self.fail(arguments, rc, err)
        return json.loads(out)

    def write(self, arguments, data=None, dry_run=None):
        """Runs a command that writes (apply, restore, confirm, rollback) with
        --json, and --dry-run in check mode unless dry_run says otherwise;
        returns the module result, or fails the task when sorvelctl fails,
        with the writes it made and put back."""
        dry_run = self.module.check_mode if dry_run is None else dry_run
        arguments = ["--json"] + (["--dry-run"] if dry_run else []) + arguments
        rc, out, err = self.run(arguments, data)
        lines = [json.loads(line) for line in out.splitlines() if line.strip()]
        summary = lines.pop() if lines and lines[-1].get("summary") else {}
        writes = lines
        result = dict(
            changed=bool(summary.get("changed")),
            writes=writes,
            planned=summary.get("planned", 0),
            written=summary.get("written", 0),
            skipped_records=summary.get("skipped", []),
        )
        if "trial" in summary:
            result.update(trial=summary["trial"], deadline=summary["deadline"])
        if rc != 0:
            self.fail(arguments, rc, err, **result)
        for skipped in result["skipped_records"]:
            self.module.warn("skipped %s: %s" % (skipped["record"], skipped["reason"]))
        if self.module._diff:
            result["diff"] = write_diff(writes)
        return result


def write_diff(writes):
    """Before and after of each value changed, one line per value, as the
    lines of sorvelctl apply name it."""
    before = []
    after = []
    for write in writes:
        if write["result"] not in CHANGING_RESULTS:
            continue
        name = "%s %s.%s" % (write["path"], write["interface"], write["property"])
        before.append("%s: %s\n" % (name, json.dumps(write["from"])))
        after.append("%s: %s\n" % (name, json.dumps(write["to"])))
    return dict(before_header="service", after_header="document", before="".join(before), after="".join(after))
