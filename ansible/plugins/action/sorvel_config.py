# -*- coding: utf-8 -*-
# Reads the document of src (or the text of config) on the controller, YAML or
# JSON, and hands the module the mapping as config.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.errors import AnsibleError, AnsibleActionFail
from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.six import string_types
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(
        ("src", "config", "strict", "confirm_within", "trial", "state_file", "executable", "timeout")
    )

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        module_args = dict(self._task.args)
        src = module_args.pop("src", None)
        config = module_args.get("config")
        if module_args.get("trial") is not None:
            if src is not None or config is not None:
                raise AnsibleActionFail("sorvel_config with trial takes neither src nor config")
            return self._run_module(module_args, result, task_vars)
        if (src is None) == (config is None):
            raise AnsibleActionFail("sorvel_config takes exactly one of src and config")

        if src is not None:
            try:
                path = self._find_needle("files", src)
                config = self._loader.load_from_file(path)
            except AnsibleError as error:
                raise AnsibleActionFail("cannot read src %s: %s" % (src, to_text(error)))
        elif isinstance(config, string_types):
            try:
                config = self._loader.load(config)
            except AnsibleError as error:
                raise AnsibleActionFail("config is neither YAML nor JSON: %s" % to_text(error))
        module_args["config"] = config
        return self._run_module(module_args, result, task_vars)

    def _run_module(self, module_args, result, task_vars):
        result.update(
            self._execute_module(
                module_name="velk.sorvel.sorvel_config", module_args=module_args, task_vars=task_vars
            )
        )
        return result
