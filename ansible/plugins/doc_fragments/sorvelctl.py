# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options of module_utils.sorvelctl.SORVELCTL_ARGS.
    DOCUMENTATION = r"""
options:
  executable:
    description:
      - The C(sorvelctl) to run on the managed host.
      - By default the one found on the host's C(PATH) (package sorvel-tools).
    type: path
  timeout:
    description:
      - How many seconds C(sorvelctl) waits for each answer of the service (its C(--timeout)).
      - By default the bus's own, 25 seconds.
    type: int
requirements:
  - C(sorvelctl) (package sorvel-tools) on the managed host.
notes:
  - C(sorvelctl) talks to com.velk.Sorvel on the managed host's system bus; set
    C(DBUS_SYSTEM_BUS_ADDRESS) with the task's C(environment) to reach another bus.
"""
