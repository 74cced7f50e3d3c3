"""Records are released when their Python objects go: a long loop of reads
holds its resident size, on a build without sanitizers."""

import gc

import sorvel

READS = 100_000


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def test_reads_and_releases_hold_the_resident_size(service):
    with sorvel.connect(address=service.address) as bus:
        def read_and_walk() -> None:
            devices = bus.devices()
            channel = devices.find("mixer/in:vocal/analog/balanced/mono")
            channel.gain = channel.gain  # a boxed field replaced in place
            devices[0].outputs[0].name = "Main Out"  # a string replaced
            assert sum(len(d.inputs) for d in devices) == 5

        for _ in range(READS // 10):  # the allocator's pools settle
            read_and_walk()
        gc.collect()
        settled = resident_kib()
        for _ in range(READS - READS // 10):
            read_and_walk()
        gc.collect()
        grown = resident_kib() - settled
    # A leak of one record of each read would be several MiB.
    assert grown < 2048, f"resident size grew by {grown} KiB over {READS} reads"
