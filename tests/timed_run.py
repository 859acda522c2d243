"""subprocess.run with a deadline, for the script tests.

A command still running past its deadline is killed with everything it
started (its own process group), so that a hang fails the test in seconds
instead of at CTest's timeout, and the result says so.
"""

import os
import signal
import subprocess

DEADLINE = 60  # seconds: the slowest command of these tests takes a few


def run(command, deadline=DEADLINE, **kwargs):
    """Runs `command` as subprocess.run(capture_output=True, check=False) does.

    Past `deadline` seconds the returncode is -SIGKILL and stderr ends with
    a line saying that it was killed.
    """
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          start_new_session=True, **kwargs) as process:
        try:
            out, err = process.communicate(timeout=deadline)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            note = f"\nkilled: still running after {deadline} s\n"
            err += note if isinstance(err, str) else note.encode()
        return subprocess.CompletedProcess(command, process.returncode, out, err)
