"""A single-node Slurm cluster on 127.0.0.1 for the tests, from Debian's packages.

    with slurm_cluster(cpus=8) as cluster:
        subprocess.run(["sbatch", ...], env=cluster.env)

munged, slurmctld and slurmd run in the foreground as children of the test,
each with its own files under one temporary directory: a private munge socket
and key, a slurm.conf with free ports picked at start, state and spool
directories, pid and log files. Nothing of the machine's own Slurm or munge
is read or touched. Leaving the block cancels every job, waits for the
queue to drain, then stops each daemon by its pid and waits until it is gone.

ClusterUnavailable is raised, with the reason (and the failing daemon's log),
where the daemons cannot run here: not root, a program missing, or a daemon
that does not come up. Anything that goes wrong once the cluster is up is an
ordinary exception.
"""

import contextlib
import dataclasses
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "scontrol", "squeue", "scancel", "sinfo")
NODE = "q1"
PARTITION = "quiltra"
START_TIMEOUT = 30.0
STOP_TIMEOUT = 15.0


class ClusterUnavailable(Exception):
    """The daemons cannot run on this machine; the message says why."""


@dataclasses.dataclass
class Cluster:
    root: str  # the temporary directory holding every file of the cluster
    env: dict  # os.environ with SLURM_CONF set: pass it to sbatch, squeue, ...
    cpus: int
    started_in: float  # seconds from the first daemon's start to the node idle

    def run(self, *args, check=True, timeout=30):
        """Runs a Slurm client in this cluster and returns its stdout."""
        done = subprocess.run([str(a) for a in args], env=self.env, capture_output=True,
                              text=True, timeout=timeout, check=False)
        if check and done.returncode != 0:
            raise RuntimeError(f"{' '.join(map(str, args))} exited {done.returncode}: "
                               f"{done.stderr.strip()}")
        return done.stdout

    def log(self, daemon):
        return _read_tail(os.path.join(self.root, "log", daemon + ".log"))


def _read_tail(path, limit=4000):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as error:
        return f"(no log: {error})"
    return text[-limit:]


def _free_ports(count):
    """Ports nothing listens on now. Held open together so they differ."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def _check_can_run():
    if os.geteuid() != 0:
        raise ClusterUnavailable("the Slurm daemons run as root here, and this test is not root")
    missing = [p for p in DAEMONS + CLIENTS if shutil.which(p) is None]
    if missing:
        raise ClusterUnavailable(f"not installed: {', '.join(missing)} "
                                 "(scripts/install_deps.sh --test installs them)")


def _slurm_conf(root, cpus, ctld_port, slurmd_port, munge_socket):
    # Written out in full so that no default of the machine's Slurm applies.
    return f"""\
ClusterName=quiltra-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={slurmd_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
# A requeued job waits out the credential lifetime before it starts again.
AuthInfo=socket={munge_socket},cred_expire=5
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
StateSaveLocation={root}/state
SlurmdSpoolDir={root}/spool
SlurmctldPidFile={root}/run/slurmctld.pid
SlurmdPidFile={root}/run/slurmd.pid
SlurmctldLogFile={root}/log/slurmctld.log
SlurmdLogFile={root}/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
# No cgroups in a sandbox: processes are tracked by their parents.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
MailProg=/bin/true
# Every array task that fits starts at once, one CPU each by default.
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0,sched_interval=1
# The node's CPUs are the ones written here, not what slurmd finds under the
# test's affinity (which would run one task at a time).
SlurmdParameters=config_overrides
ReturnToService=2
# Jobs are not requeued unless they ask to be (--requeue), as at many sites.
JobRequeue=0
KillWait=2
MinJobAge=600
InactiveLimit=0
SlurmdTimeout=60
NodeName={NODE} NodeAddr=127.0.0.1 NodeHostname=localhost CPUs={cpus} State=UNKNOWN
PartitionName={PARTITION} Nodes={NODE} Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
"""


class _Daemons:
    """The started daemons, newest last, so that they stop in reverse."""

    def __init__(self, root):
        self.root = root
        self.started = []  # (name, Popen)

    def start(self, name, args, env):
        log = open(os.path.join(self.root, "log", name + ".out"), "wb")
        try:
            process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            log.close()
        self.started.append((name, process))
        return process

    def failure(self, name, process, what):
        logs = []
        for suffix in (".out", ".log"):
            path = os.path.join(self.root, "log", name + suffix)
            if os.path.exists(path):
                logs.append(f"--- {name}{suffix}:\n{_read_tail(path)}")
        status = process.poll()
        state = "running" if status is None else f"exited with status {status}"
        return ClusterUnavailable(f"{name} {what} ({state})\n" + "\n".join(logs))

    def stop_all(self):
        while self.started:
            name, process = self.started.pop()
            _stop(process)


def _stop(process):
    """SIGTERM to the daemon's pid, then SIGKILL if it lingers; waits until it is gone."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _wait_for(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def _job_steps_of(conf_path):
    """Pids of slurmstepd processes started by this cluster's slurmd.

    A step outlives slurmd by design; it is told apart from another
    cluster's by the SLURM_CONF it inherited from our slurmd.
    """
    marker = f"SLURM_CONF={conf_path}".encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if not f.read().startswith(b"slurmstepd"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def _drain(cluster):
    """Cancels every job and waits until none is left running or pending."""
    with contextlib.suppress(Exception):
        cluster.run("scancel", "--quiet", "--full", "--partition", PARTITION, check=False)
    _wait_for(lambda: cluster.run("squeue", "-h", "-t", "PENDING,RUNNING,CONFIGURING,"
                                  "COMPLETING,SUSPENDED,REQUEUED", "-o", "%i",
                                  check=False).strip() == "", timeout=STOP_TIMEOUT, interval=0.2)


def _idle(cluster):
    state = cluster.run("sinfo", "-h", "-n", NODE, "-o", "%t", check=False).strip()
    return state == "idle"


@contextlib.contextmanager
def slurm_cluster(cpus=8):
    """Starts the cluster, yields a Cluster, and stops it on leaving."""
    _check_can_run()
    root = tempfile.mkdtemp(prefix="quiltra-slurm-")
    for sub in ("munge", "state", "spool", "run", "log"):
        os.makedirs(os.path.join(root, sub), mode=0o700)
    daemons = _Daemons(root)
    cluster = None
    try:
        munge_socket = os.path.join(root, "munge", "munge.socket")
        key = os.path.join(root, "munge", "munge.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400), "wb") as f:
            f.write(os.urandom(1024))
        ctld_port, slurmd_port = _free_ports(2)
        conf = os.path.join(root, "slurm.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(_slurm_conf(root, cpus, ctld_port, slurmd_port, munge_socket))
        env = dict(os.environ, SLURM_CONF=conf)
        # Nothing of a job's own environment may point the clients elsewhere.
        for name in ("SLURM_JOB_ID", "SLURM_ARRAY_JOB_ID", "SQUEUE_FORMAT", "SBATCH_PARTITION"):
            env.pop(name, None)
        cluster = Cluster(root=root, env=env, cpus=cpus, started_in=0.0)

        began = time.monotonic()
        # --force: the socket's directory lies in a temporary directory, not /run/munge.
        munged = daemons.start("munged", [
            shutil.which("munged"), "--foreground", "--force", f"--socket={munge_socket}",
            f"--key-file={key}", f"--pid-file={root}/run/munged.pid",
            f"--log-file={root}/log/munged.log", f"--seed-file={root}/munge/munged.seed",
            "--num-threads=2"
        ], env)
        if not _wait_for(lambda: os.path.exists(munge_socket) or munged.poll() is not None,
                         START_TIMEOUT) or munged.poll() is not None:
            raise daemons.failure("munged", munged, "did not open its socket")

        slurmctld = daemons.start("slurmctld", [shutil.which("slurmctld"), "-D", "-c", "-f", conf],
                                  env)
        if not _wait_for(
                lambda: slurmctld.poll() is not None or cluster.run(
                    "scontrol", "ping", check=False).find("is UP") >= 0, START_TIMEOUT, 0.1):
            raise daemons.failure("slurmctld", slurmctld, "did not answer scontrol ping")
        if slurmctld.poll() is not None:
            raise daemons.failure("slurmctld", slurmctld, "did not start")

        slurmd = daemons.start("slurmd", [shutil.which("slurmd"), "-D", "-N", NODE, "-f", conf],
                               env)
        if not _wait_for(lambda: slurmd.poll() is not None or _idle(cluster), START_TIMEOUT, 0.1):
            raise daemons.failure("slurmd", slurmd, "did not bring the node to idle")
        if slurmd.poll() is not None:
            raise daemons.failure("slurmd", slurmd, "did not start")
        cluster.started_in = time.monotonic() - began

        yield cluster
    finally:
        if cluster is not None and len(daemons.started) == len(DAEMONS):
            _drain(cluster)
        daemons.stop_all()
        # A step that was still running when slurmd stopped.
        if cluster is not None:
            for pid in _job_steps_of(cluster.env["SLURM_CONF"]):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    # A quick look by hand: starts the cluster, shows it, stops it.
    with slurm_cluster() as up:
        print(f"up in {up.started_in:.2f} s, SLURM_CONF={up.env['SLURM_CONF']}")
        print(up.run("sinfo"))
