"""Reading, finding, changing and writing the configuration, and its document."""

import gc
import json
from typing import Any

import pytest

import sorvel

VOCAL = "mixer/in:vocal/analog/balanced/mono"
VOCAL_PATH = "/com/velk/Sorvel/mixer/in_vocal/analog/balanced/mono"


def assert_mirrors(record: Any, document: Any, where: str = "") -> None:
    """Every key of the document's object reads the same as the record's attribute."""
    for key, value in document.items():
        attribute = getattr(record, key)
        if isinstance(value, list):
            assert len(attribute) == len(value), f"{where}.{key}"
            for i, (child, child_document) in enumerate(zip(attribute, value)):
                assert_mirrors(child, child_document, f"{where}.{key}[{i}]")
        else:
            assert attribute == value and type(attribute) is type(value), f"{where}.{key}"


def test_reading_mirrors_the_document_sorvelctl_shows(service, bus):
    devices = bus.devices()
    document = json.loads(service.sorvelctl("show"))
    assert len(devices) == len(document["devices"])
    for device, device_document in zip(devices, document["devices"]):
        assert_mirrors(device, device_document, device.id)
    assert devices[-1].id == document["devices"][-1]["id"]
    with pytest.raises(IndexError):
        devices[len(devices)]


@pytest.mark.parametrize("selector, kind, record_id", [
    ("usb", sorvel.Device, "usb"),
    ("mixer/out:phones", sorvel.Connection, "phones"),
    ("mixer/in:playback/digital", sorvel.ConnectionType, "digital"),
    ("mixer/in:playback/digital/spdif", sorvel.SignalingType, "spdif"),
    (VOCAL, sorvel.Channel, "mono"),
])
def test_find_takes_sorvelctl_selectors(bus, selector, kind, record_id):
    record = bus.devices().find(selector)
    assert isinstance(record, kind) and record.id == record_id


@pytest.mark.parametrize("selector, error, words", [
    ("mixer/in:nope", sorvel.NotFound, 'device "mixer" has no input "nope" (it has: vocal, guitar, playback)'),
    ("mixer/out:vocal", sorvel.NotFound, 'has no output "vocal"'),
    ("ghost", sorvel.NotFound, 'no device "ghost" (it has: mixer, usb, amp)'),
    ("mixer/vocal", sorvel.SelectorError, "must be written in:ID or out:ID"),
    ("mixer//x", sorvel.SelectorError, "empty part"),
    ("a/in:b/c/d/e/f", sorvel.SelectorError, "more than five parts"),
])
def test_find_says_what_is_not_there(bus, selector, error, words):
    with pytest.raises(error) as raised:
        bus.devices().find(selector)
    assert words in str(raised.value)


def test_set_devices_writes_what_changed(service, bus):
    devices = bus.devices()
    channel = devices.find(VOCAL)
    channel.gain += 3
    channel.mute = True
    devices.find("mixer/out:phones").name = "Cue ü"
    devices.find("mixer/in:playback").connection_type_selected = "analog"
    devices.find("usb").enabled = False
    bus.set_devices(devices)
    shown = sorvel.Devices.from_json(service.sorvelctl("show"))
    assert (shown.find(VOCAL).gain, shown.find(VOCAL).mute) == (-9, True)
    assert shown.find("mixer/out:phones").name == "Cue ü"
    assert shown.find("mixer/in:playback").connection_type_selected == "analog"
    assert shown.find("usb").enabled is False


def test_a_refused_write_is_restored_and_names_what_did_not_land(private_bus):
    private_bus.start_sim("--refuse", f"{VOCAL_PATH}:com.velk.AudioChannel.Gain")
    before = private_bus.sorvelctl("show")
    with sorvel.connect(address=private_bus.address) as bus:
        devices = bus.devices()
        devices.find(VOCAL).gain = 6
        devices.find("mixer/out:main").name = "Front"
        with pytest.raises(sorvel.WriteRefused) as raised:
            bus.set_devices(devices)
    assert (VOCAL, "gain", 6, -12) in raised.value.not_landed
    assert ("mixer/out:main", "name", "Front", "Main Out") in raised.value.not_landed
    assert "refused a write" in str(raised.value) and VOCAL in str(raised.value)
    assert private_bus.sorvelctl("show") == before


def test_capabilities_are_those_sorvelctl_prints(service, bus):
    def plain(connections):
        return [{"id": c.id, "connection_types": [
            {"id": t.id, "signaling_types": [
                {"id": s.id, "str_list": s.str_list, "int_list": s.int_list}
                for s in t.signaling_types]} for t in c.connection_types]} for c in connections]

    read = [{"id": d.id, "inputs": plain(d.inputs), "outputs": plain(d.outputs)}
            for d in bus.capabilities()]
    assert read == json.loads(service.sorvelctl("caps"))


@pytest.mark.parametrize("compact", [False, True])
def test_the_document_is_byte_identical_both_ways(service, bus, compact):
    shown = service.sorvelctl("show", *(["--compact"] if compact else []))
    assert bus.devices().to_json(compact=compact) == shown
    assert sorvel.Devices.from_json(shown).to_json(compact=compact) == shown


@pytest.mark.parametrize("text, words", [
    ('{"devices": [}', "invalid JSON in the document at line 1, column 14"),
    ('{"devices": []}', "is not a device document"),
    ('{"devices": [{"id": "a"}]}', 'devices[0]: "name" is missing'),
    ('{"devices": [{"id": "a", "id": "b"}]}', "line 1"),
])
def test_a_bad_document_is_refused_with_its_place(text, words):
    with pytest.raises(sorvel.DocumentError) as raised:
        sorvel.Devices.from_json(text)
    assert words in str(raised.value)


def test_duplicate_ids_are_refused(service):
    document = json.loads(service.sorvelctl("show"))
    document["devices"].append(document["devices"][0])
    with pytest.raises(sorvel.DocumentError, match="mixer"):
        sorvel.Devices.from_json(json.dumps(document))


@pytest.mark.parametrize("key, value, error", [
    ("gain", "3", TypeError),
    ("gain", 2.5, TypeError),
    ("gain", True, TypeError),
    ("gain", 2**31, ValueError),
    ("gain", -(2**31) - 1, ValueError),
    ("gain", 2**70, ValueError),
    ("mute", 1, TypeError),
    ("mute", None, TypeError),
])
def test_a_bad_channel_value_is_refused_and_leaves_the_record(bus, key, value, error):
    channel = bus.devices().find(VOCAL)
    with pytest.raises(error):
        setattr(channel, key, value)
    assert (channel.gain, channel.mute) == (-12, False)


@pytest.mark.parametrize("value, error", [(b"bytes", TypeError), ("a\0b", ValueError), (None, TypeError)])
def test_a_bad_text_value_is_refused(bus, value, error):
    connection = bus.devices().find("mixer/out:main")
    with pytest.raises(error):
        connection.name = value
    assert connection.name == "Main Out"


@pytest.mark.parametrize("text", [b"{}", None, 7])
def test_from_json_takes_text_only(text):
    with pytest.raises(TypeError):
        sorvel.Devices.from_json(text)


def test_records_outlive_their_list_and_the_bus(service):
    with sorvel.connect(address=service.address) as bus:
        devices = bus.devices()
    channel = devices.find(VOCAL)
    inputs = devices[0].inputs
    del devices, bus
    gc.collect()
    assert (channel.gain, channel.object_path, inputs[0].name) == (-12, VOCAL_PATH, "Vocal Mic")


def test_set_devices_takes_a_device_list(bus):
    with pytest.raises(TypeError):
        bus.set_devices(bus.devices()[0])
