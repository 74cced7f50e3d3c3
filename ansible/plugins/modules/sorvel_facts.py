#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: sorvel_facts
short_description: Read the audio configuration and capabilities of com.velk.Sorvel as facts
description:
  - Reads the device document (C(sorvelctl show)) and the capability list
    (C(sorvelctl caps)) of the managed host's audio service and returns them as facts.
  - The document is the form that M(velk.sorvel.sorvel_config) writes back.
version_added: 0.1.0
author: libsorvel maintainers
extends_documentation_fragment:
  - velk.sorvel.sorvelctl
attributes:
  check_mode:
    support: full
    description: Reads only, in check mode too.
  diff_mode:
    support: none
  facts:
    support: full
"""

EXAMPLES = r"""
- name: Read the audio configuration
  velk.sorvel.sorvel_facts:

- name: Show the gain of the left microphone channel
  ansible.builtin.debug:
    msg: >-
      {{ (ansible_facts.sorvel_config.devices | selectattr('id', 'eq', 'dsp') | first)
         .inputs[0].connection_types[0].signaling_types[0].channels[0].gain }}
"""

RETURN = r"""
ansible_facts:
  description: The facts.
  returned: always
  type: complex
  contains:
    sorvel_config:
      description: The device document, a C(devices) list as C(sorvelctl show) prints it.
      returned: always
      type: dict
      sample: {"devices": [{"id": "dsp", "name": "DSP", "enabled": true, "inputs": [], "outputs": []}]}
    sorvel_capabilities:
      description: What each device supports, as C(sorvelctl caps) prints it.
      returned: always
      type: list
      elements: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.velk.sorvel.plugins.module_utils.sorvelctl import SORVELCTL_ARGS, Sorvelctl


def main():
    module = AnsibleModule(argument_spec=dict(**SORVELCTL_ARGS), supports_check_mode=True)
    sorvelctl = Sorvelctl(module)
    facts = dict(
        sorvel_config=sorvelctl.read_json(["show", "--compact"]),
        sorvel_capabilities=sorvelctl.read_json(["caps", "--compact"]),
    )
    module.exit_json(changed=False, ansible_facts=facts)


if __name__ == "__main__":
    main()
