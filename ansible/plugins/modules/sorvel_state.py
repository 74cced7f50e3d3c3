#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: sorvel_state
short_description: Store and restore the audio state file, and enable sorvel-state.service
description:
  - I(state=stored) makes the state file hold the service's configuration
    (C(sorvelctl store)); it is written only when it differs.
  - I(state=restored) writes the state file back to the service (C(sorvelctl restore)),
    only the values that differ, skipping with a warning what the device lacks. A state
    file not written yet restores nothing. A refused write fails the task with the values
    already written put back.
  - I(enabled) enables or disables C(sorvel-state.service), which restores the state file
    at boot and stores it at shutdown. It is not started here, since starting it would
    restore the state file over the running configuration at once.
version_added: 0.1.0
author: libsorvel maintainers
options:
  state:
    description:
      - C(stored) or C(restored), as above. Leave it out to only enable or disable the unit.
    type: str
    choices: [stored, restored]
  path:
    description:
      - The state file on the managed host.
      - The default is the one that C(sorvel-state.service) of the packages uses.
    type: path
    default: /var/lib/sorvel/state.json
  strict:
    description:
      - I(state=restored) only. Fail, writing nothing, when the state file names a record the
        device does not have, instead of skipping it.
    type: bool
    default: false
  wait:
    description:
      - I(state=restored) only. Seconds to wait for com.velk.Sorvel to appear on the bus.
    type: int
  enabled:
    description:
      - Whether C(sorvel-state.service) is enabled (C(systemctl enable)).
    type: bool
extends_documentation_fragment:
  - velk.sorvel.sorvelctl
attributes:
  check_mode:
    support: full
    description: Compares and lists what would change, writes nothing.
  diff_mode:
    support: full
    description: The state file before and after for C(stored), each value written for C(restored).
"""

EXAMPLES = r"""
- name: Keep the configuration just applied across a power cut
  velk.sorvel.sorvel_state:
    state: stored

- name: Restore at boot and store at shutdown from now on
  velk.sorvel.sorvel_state:
    enabled: true

- name: Put back what the state file holds, once the service is up
  velk.sorvel.sorvel_state:
    state: restored
    wait: 30
"""

RETURN = r"""
writes:
  description: I(state=restored). One object per write, as in M(velk.sorvel.sorvel_config).
  returned: when state is restored
  type: list
  elements: dict
skipped_records:
  description: I(state=restored). What the device lacks and was skipped, C(record) and C(reason) each.
  returned: when state is restored
  type: list
  elements: dict
enabled:
  description: Whether C(sorvel-state.service) is enabled afterwards.
  returned: when enabled is given
  type: bool
  sample: true
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_text
from ansible_collections.velk.sorvel.plugins.module_utils.sorvelctl import SORVELCTL_ARGS, Sorvelctl

UNIT = "sorvel-state.service"


def stored(module, sorvelctl):
    path = module.params["path"]
    rc, configuration, err = sorvelctl.run(["show"])
    if rc != 0:
        sorvelctl.fail(["show"], rc, err)
    before = ""
    if os.path.exists(path):
        with open(path, "rb") as state_file:
            before = to_text(state_file.read(), errors="surrogate_or_strict")
    result = dict(changed=before != configuration)
    if module._diff:
        result["diff"] = dict(before_header=path, after_header="service", before=before, after=configuration)
    if result["changed"] and not module.check_mode:
        arguments = ["--quiet", "store", path]
        rc, out, err = sorvelctl.run(arguments)
        if rc != 0:
            sorvelctl.fail(arguments, rc, err)
    return result


def restored(module, sorvelctl):
    arguments = ["restore"]
    if module.params["strict"]:
        arguments.append("--strict")
    if module.params["wait"] is not None:
        arguments += ["--wait", str(module.params["wait"])]
    return sorvelctl.write(arguments + ["--", module.params["path"]])


def enablement(module):
    systemctl = module.get_bin_path("systemctl", required=True)
    rc, out, err = module.run_command([systemctl, "is-enabled", UNIT])
    status = out.strip()
    if status not in ("enabled", "disabled"):
        module.fail_json(msg="%s is %s: %s" % (UNIT, status or "unknown", err.strip()))
    wanted = module.params["enabled"]
    result = dict(changed=(status == "enabled") != wanted, enabled=wanted)
    if result["changed"] and not module.check_mode:
        rc, out, err = module.run_command([systemctl, "enable" if wanted else "disable", UNIT])
        if rc != 0:
            module.fail_json(msg="systemctl could not %s %s: %s" % ("enable" if wanted else "disable", UNIT, err.strip()))
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", choices=["stored", "restored"]),
            path=dict(type="path", default="/var/lib/sorvel/state.json"),
            strict=dict(type="bool", default=False),
            wait=dict(type="int"),
            enabled=dict(type="bool"),
            **SORVELCTL_ARGS
        ),
        required_one_of=[["state", "enabled"]],
        supports_check_mode=True,
    )
    result = dict(changed=False)
    state = module.params["state"]
    if state == "stored":
        result.update(stored(module, Sorvelctl(module)))
    elif state == "restored":
        result.update(restored(module, Sorvelctl(module)))
    if module.params["enabled"] is not None:
        changed = result["changed"]
        result.update(enablement(module))
        result["changed"] = result["changed"] or changed
    module.exit_json(**result)


if __name__ == "__main__":
    main()
