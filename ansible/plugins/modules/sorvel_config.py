#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: sorvel_config
short_description: Apply an audio configuration document to com.velk.Sorvel
description:
  - Writes a device document (the JSON document that C(sorvelctl show) prints) to the
    audio service of the managed host with C(sorvelctl). Only the values that differ from
    the service's are written, so a second run changes nothing.
  - When the service refuses a write, the values already written are put back and the
    task fails with the message of C(sorvelctl); the device is left as it was.
  - Records are matched by their C(id), so one document fits every device of a group
    that has the same identifiers.
version_added: 0.1.0
author: libsorvel maintainers
options:
  src:
    description:
      - A document on the controller, YAML or JSON, searched for as M(ansible.builtin.copy)
        searches its C(src) (the role's or playbook's C(files/) folder first).
      - The action plugin reads it and hands it to the module; nothing is copied to the host.
      - Exactly one of I(src) and I(config) is given, or neither with I(trial).
    type: path
  config:
    description:
      - The document itself, as a mapping or as YAML or JSON text.
      - Exactly one of I(src) and I(config) is given, or neither with I(trial).
    type: raw
  confirm_within:
    description:
      - Applies the document as a trial, as C(sorvelctl --confirm-within) does. Unless a task
        with I(trial=confirmed) comes within this many seconds, the device puts back
        each value the trial wrote that is still as written, even when the play or its
        connection is gone.
      - Until the trial ends, the device's state file keeps the settings before it, so a
        reboot during the trial comes back to them.
      - Not in check mode, which writes nothing.
    type: float
  trial:
    description:
      - Ends the trial pending on the device instead of applying a document, with neither
        I(src) nor I(config). C(confirmed) keeps its change (C(sorvelctl confirm)),
        C(rolled_back) puts back what it wrote (C(sorvelctl rollback)).
    type: str
    choices: [confirmed, rolled_back]
  state_file:
    description:
      - The state file on the device that the trial is held beside; by default the one of
        C(sorvel-state.service).
    type: path
  strict:
    description:
      - With C(false), records and selections that the device lacks (another model, a
        firmware without a channel) are skipped with one warning each and the rest is
        written, as C(sorvelctl restore) does.
      - With C(true), such a document fails the task and nothing is written, as
        C(sorvelctl apply) does.
    type: bool
    default: false
extends_documentation_fragment:
  - velk.sorvel.sorvelctl
attributes:
  check_mode:
    support: full
    description: Lists the writes that would be made (C(sorvelctl --dry-run)) and makes none.
  diff_mode:
    support: full
    description: The value before and after of each property written.
"""

EXAMPLES = r"""
- name: Apply the studio's evening configuration
  velk.sorvel.sorvel_config:
    src: studio-evening.json

- name: Apply a document made from a template, failing on any record the device lacks
  velk.sorvel.sorvel_config:
    config: "{{ lookup('ansible.builtin.template', 'audio.json.j2') }}"
    strict: true

- name: Try a configuration for two minutes
  velk.sorvel.sorvel_config:
    src: studio-evening.json
    confirm_within: 120
- name: Keep it where the device still plays
  velk.sorvel.sorvel_config:
    trial: confirmed
- name: Apply the configuration of a private bus
  velk.sorvel.sorvel_config:
    src: audio.json
  environment:
    DBUS_SYSTEM_BUS_ADDRESS: unix:path=/run/test/bus
"""

RETURN = r"""
writes:
  description:
    - One object per write, as C(sorvelctl --json) prints it, in the order made.
    - C(result) is C(would write) in check mode, C(written) otherwise; after a refused
      write, C(failed) for it and C(put back) for each value written back.
    - With I(trial=rolled_back), C(put back), C(left as another client set it) or
      C(already as before) for each value the trial wrote.
  returned: always
  type: list
  elements: dict
  sample:
    - path: /com/velk/Sorvel/dsp/in_mic/analog/balanced/left
      interface: com.velk.AudioChannel
      property: Gain
      from: -6
      to: -20
      result: written
planned:
  description: The writes that make the service hold the document.
  returned: always
  type: int
  sample: 1
written:
  description: The writes the service took (0 in check mode).
  returned: always
  type: int
  sample: 1
trial:
  description: The id of the trial the task started or ended.
  returned: with I(confirm_within) or I(trial)
  type: str
  sample: 3f2a9c81d07e
deadline:
  description: When the trial is rolled back unless confirmed, in UTC.
  returned: with I(confirm_within) or I(trial)
  type: str
  sample: "2027-01-02T19:52:10Z"
skipped_records:
  description:
    - What the device lacks and was skipped (I(strict=false)), C(record) and C(reason) each.
    - Not C(skipped), which Ansible takes for a skipped task.
  returned: always
  type: list
  elements: dict
  sample:
    - record: device "ghost"
      reason: the service does not have it
"""

import json

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.six import string_types
from ansible_collections.velk.sorvel.plugins.module_utils.sorvelctl import SORVELCTL_ARGS, Sorvelctl


def document_text(module):
    config = module.params["config"]
    if isinstance(config, string_types):
        try:
            config = json.loads(config)
        except ValueError:
            module.fail_json(msg="config is neither a mapping nor JSON text (the action plugin reads YAML)")
    if not isinstance(config, dict):
        module.fail_json(msg="config must be a device document, a mapping with a devices list")
    return json.dumps(config)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            config=dict(type="raw"),
            strict=dict(type="bool", default=False),
            confirm_within=dict(type="float"),
            trial=dict(type="str", choices=["confirmed", "rolled_back"]),
            state_file=dict(type="path"),
            **SORVELCTL_ARGS
        ),
        required_one_of=[("config", "trial")],
        mutually_exclusive=[("config", "trial"), ("confirm_within", "trial")],
        supports_check_mode=True,
    )
    sorvelctl = Sorvelctl(module)
    state = ["--state", module.params["state_file"]] if module.params["state_file"] else []
    trial = module.params["trial"]
    if trial:
        if module.check_mode:
            module.exit_json(changed=False, writes=[], planned=0, written=0, skipped_records=[])
        command = "confirm" if trial == "confirmed" else "rollback"
        module.exit_json(**sorvelctl.write([command] + state, dry_run=False))
    command = ["apply" if module.params["strict"] else "restore"]
    confirm_within = module.params["confirm_within"]
    if confirm_within is not None and not module.check_mode:
        command += ["--confirm-within", "%g" % confirm_within] + state
    module.exit_json(**sorvelctl.write(command + ["-"], document_text(module)))


if __name__ == "__main__":
    main()
