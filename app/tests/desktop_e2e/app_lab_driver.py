#!/usr/bin/python3
"""Runs one phase of the desktop lab: app_lab_driver.py MODULE.PHASE APP,
the function PHASE(app_path) of lab_MODULE.py beside this file. Exits 1 when
a check of the phase failed."""

import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab_desktop  # noqa: E402

module_name, phase = sys.argv[1].split(".", 1)
module = importlib.import_module("lab_" + module_name)
getattr(module, phase)(sys.argv[2])
lab_desktop.report_retries()
sys.exit(1 if lab_desktop.FAILURES else 0)
