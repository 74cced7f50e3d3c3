// The "Audio" page: every channel of com.velk.Sorvel grouped by device and
// connection. It reads and writes by running sorvelctl (show, caps, --json
// set, store), so that the write rules, the restore after a failed write and
// the messages are sorvelctl's; the service's change signals, heard through
// Cockpit's D-Bus channel, make it read again.
"use strict";

const SERVICE = "com.velk.Sorvel";
const OBJECTS = "/com/velk/Sorvel";
// How long a change on trial waits for "Keep" before it is put back.
const TRIAL_SECONDS = 30;

let model = { devices: [] };
let caps = [];
let admin = false;
let reading = false;
let readAgain = false;
// A control's refusal, by its key ("SELECTOR gain"), shown beside it until
// the next write of it.
const refusals = new Map();
// The control a person holds (a slider being dragged): a reading leaves it be.
let held = null;

function sorvelctl(args, superuser) {
    let out = "";
    const options = { err: "message" };
    if (superuser)
        options.superuser = superuser;
    const process = cockpit.spawn(["sorvelctl"].concat(args), options);
    process.stream(chunk => { out += chunk });
    return new Promise((resolve, reject) => {
        process.then(() => resolve(out), ex => reject(Object.assign(ex, { output: out })));
    });
}

// The message of a failed run of sorvelctl, in words for the page.
function failure(ex) {
    if (ex.problem === "not-found")
        return "sorvelctl is not installed: install the package sorvel-tools.";
    if (ex.problem === "access-denied")
        return "This needs administrative access, which this session does not have.";
    const message = (ex.message || "").trim().replace(/^sorvelctl: /, "");
    return message || ex.problem || "sorvelctl failed";
}

function show(id, text) {
    const element = document.getElementById(id);
    element.textContent = text || "";
    element.hidden = !text;
}

// ---- Reading -------------------------------------------------------------

function read() {
    if (reading) {
        readAgain = true;
        return;
    }
    reading = true;
    sorvelctl(["show", "--compact"], "try")
            .then(text => {
                model = JSON.parse(text);
                show("problem", "");
                render();
            })
            .catch(ex => {
                model = { devices: [] };
                render();
                show("problem", failure(ex));
            })
            .finally(() => {
                reading = false;
                if (readAgain) {
                    readAgain = false;
                    read();
                }
            });
}

function readCaps() {
    return sorvelctl(["caps", "--compact"], "try")
            .then(text => { caps = JSON.parse(text) })
            .catch(() => { caps = [] });
}

function byId(list, id) {
    return (list || []).find(record => record.id === id);
}

// The gain range the capabilities give a signaling type, or null.
function gainRange(device, output, connection, type, signaling) {
    const d = byId(caps, device.id);
    const c = d && byId(output ? d.outputs : d.inputs, connection.id);
    const t = c && byId(c.connection_types, type.id);
    const s = t && byId(t.signaling_types, signaling.id);
    const bounds = s && s.int_list;
    return bounds && bounds.length === 2 && bounds[0] < bounds[1] ? bounds : null;
}

// ---- Writing -------------------------------------------------------------

function writeResults(lines) {
    const list = document.getElementById("result-lines");
    list.replaceChildren();
    for (const line of lines) {
        const item = document.createElement("li");
        item.textContent = line;
        list.appendChild(item);
    }
    document.getElementById("results").hidden = lines.length === 0;
}

// Sets KEY=VALUE on the record selector names, as sorvelctl set does, and
// shows what each write did; a refusal stands beside its control, which the
// reading after it puts back at the service's value.
// The results of a --json run of sorvelctl, one line for each value it
// wrote, shown under "Last change"; returns its summary.
function report(output) {
    const lines = [];
    let summary = null;
    for (const text of output.split("\n").filter(line => line)) {
        let object;
        try {
            object = JSON.parse(text);
        } catch (e) {
            continue;
        }
        if (object.summary)
            summary = object;
        else if (object.property)
            lines.push(object.property + " of " + object.path + ": " + JSON.stringify(object.from) +
                       " \u2192 " + JSON.stringify(object.to) + ", " + object.result +
                       (object.error ? " (" + object.error + ")" : ""));
    }
    if (summary && summary.planned === 0)
        lines.push("Nothing to change: the service holds this value already.");
    writeResults(lines);
    return summary;
}

// Switching a connection off and changing its type can cut the sound, or
// the way to the device: they are made on trial, kept only when confirmed.
function risky(assignment) {
    return assignment === "enabled=false" || assignment.startsWith("connection_type_selected=");
}

// Sets KEY=VALUE on the record selector names, as sorvelctl set does, and
// shows what each write did; a refusal stands beside its control, which the
// reading after it puts back at the service's value.
function write(selector, assignment) {
    const key = selector + " " + assignment.split("=")[0];
    refusals.delete(key);
    const onTrial = risky(assignment) ? ["--confirm-within", String(TRIAL_SECONDS)] : [];
    return sorvelctl(["--json", "set"].concat(onTrial, [selector, assignment]), "require")
            .then(output => { report(output) })
            .catch(ex => {
                const summary = report(ex.output || "");
                refusals.set(key, summary && summary.error ? summary.error : failure(ex));
            })
            .finally(() => {
                read();
                // The trial this write began, or the one that refused it.
                if (onTrial.length > 0)
                    readTrial();
            });
}

function store() {
    show("notice", "");
    sorvelctl(["store"], "require")
            .then(() => show("notice", "Saved: the service starts with these settings at the next boot."))
            .catch(ex => show("problem", failure(ex)));
}

// ---- Changes on trial ----------------------------------------------------

// The pending trial as sorvelctl status shows it: its id and when its time
// runs out (by this page's clock), or null.
let trial = null;
let countdown = null;
let trialReading = false;
// The id of the trial this page kept or reverted: a reading of the status
// from before that does not bring the dialog back.
let endedHere = null;

function readTrial() {
    if (!admin || trialReading)
        return;
    trialReading = true;
    sorvelctl(["status"], "require")
            .then(text => {
                const seen = /^trial (\S+) .* pending until .* \(([\d.]+) s left\)/m.exec(text);
                const due = /^trial (\S+) .* passed its deadline/m.exec(text);
                if (seen)
                    showTrial({ id: seen[1], ends: Date.now() + 1000 * Number(seen[2]) });
                else if (due)
                    showTrial({ id: due[1], ends: Date.now() });
                else
                    trialEnded(null);
            })
            .catch(() => {})
            .finally(() => { trialReading = false });
}

function showTrial(seen) {
    if (seen.id === endedHere)
        return;
    const fresh = !trial || trial.id !== seen.id;
    trial = seen;
    document.getElementById("store").disabled = true;
    document.getElementById("trial").hidden = false;
    if (fresh) {
        show("trial-problem", "");
        setTrialButtons(true);
    }
    if (!countdown)
        countdown = window.setInterval(tick, 1000);
    tick();
}

function tick() {
    if (!trial)
        return;
    const left = Math.max(0, Math.ceil((trial.ends - Date.now()) / 1000));
    document.getElementById("trial-left").textContent = left > 0
        ? "The earlier settings come back in " + left + " s unless you keep these."
        : "The time ran out: the earlier settings are being put back\u2026";
    // A trial kept or reverted elsewhere is seen within a few seconds; once
    // the time is out, the machine rolls it back, and the page waits for it
    // to be gone.
    if (left === 0 || left % 5 === 0)
        readTrial();
}

// The trial is over; WHY says how, or null when it was not this page.
function trialEnded(why) {
    const wasShown = trial !== null;
    const ranOut = wasShown && Date.now() >= trial.ends;
    trial = null;
    if (countdown) {
        window.clearInterval(countdown);
        countdown = null;
    }
    document.getElementById("trial").hidden = true;
    document.getElementById("store").disabled = !admin || (model.devices || []).length === 0;
    if (why)
        show("notice", why);
    else if (ranOut)
        show("notice", "Reverted: the time ran out before the settings were kept, so the earlier ones are back.");
    else if (wasShown)
        show("notice", "The change on trial was ended elsewhere.");
}

function setTrialButtons(enabled) {
    document.getElementById("trial-keep").disabled = !enabled;
    document.getElementById("trial-revert").disabled = !enabled;
}

// Keep (sorvelctl confirm) or Revert (sorvelctl rollback) the pending trial.
function endTrial(command, done) {
    setTrialButtons(false);
    const id = trial && trial.id;
    sorvelctl(["--json", command], "require")
            .then(output => {
                report(output);
                endedHere = id;
                trialEnded(done);
            })
            .catch(ex => {
                report(ex.output || "");
                show("trial-problem", failure(ex));
                setTrialButtons(true);
                readTrial();
            })
            .finally(read);
}

// ---- The view ------------------------------------------------------------

function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className)
        e.className = className;
    if (text !== undefined)
        e.textContent = text;
    return e;
}

function named(record) {
    return record.name && record.name !== record.id ? record.name + " (" + record.id + ")" : record.id;
}

function toggle(label, checked, selector, key) {
    const wrapper = element("label", "switch");
    const input = element("input");
    input.type = "checkbox";
    input.role = "switch";
    input.checked = !!checked;
    input.disabled = !admin;
    input.dataset.key = key;
    input.addEventListener("change", () => write(selector, key + "=" + input.checked));
    wrapper.append(input, element("span", "switch-toggle"), element("span", "switch-label", label));
    return wrapper;
}

function refusal(selector, key) {
    const text = refusals.get(selector + " " + key);
    const e = element("p", "refusal", text || "");
    e.hidden = !text;
    e.dataset.refusal = key;
    return e;
}

function channelRow(device, output, connection, type, signaling, channel) {
    const selector = device.id + "/" + (output ? "out:" : "in:") + connection.id + "/" + type.id + "/" +
                     signaling.id + "/" + channel.id;
    const row = element("div", "channel");
    row.dataset.selector = selector;
    const selected = connection.connection_type_selected === type.id &&
                     type.signaling_type_selected === signaling.id;
    const label = element("div", "channel-label", type.id + " / " + signaling.id + " / " + channel.id);
    if (selected)
        label.appendChild(element("span", "badge", "selected"));
    row.appendChild(label);

    if (typeof channel.gain === "number") {
        const range = gainRange(device, output, connection, type, signaling) ||
                      [Math.min(channel.gain, -60), Math.max(channel.gain, 24)];
        const gain = element("div", "gain");
        const slider = element("input", "gain-slider");
        slider.type = "range";
        slider.min = range[0];
        slider.max = range[1];
        slider.step = 1;
        slider.value = channel.gain;
        slider.disabled = !admin;
        slider.setAttribute("aria-label", "Gain of " + selector);
        const value = element("output", "gain-value", String(channel.gain));
        slider.addEventListener("input", () => { value.textContent = slider.value });
        slider.addEventListener("pointerdown", () => { held = selector });
        slider.addEventListener("change", () => {
            held = null;
            write(selector, "gain=" + slider.value);
        });
        gain.append(slider, value);
        row.appendChild(gain);
        row.appendChild(refusal(selector, "gain"));
    }
    if (typeof channel.mute === "boolean") {
        row.appendChild(toggle("Mute", channel.mute, selector, "mute"));
        row.appendChild(refusal(selector, "mute"));
    }
    return row;
}

function connectionSection(device, output, connection) {
    const selector = device.id + "/" + (output ? "out:" : "in:") + connection.id;
    const section = element("section", "connection");
    section.dataset.selector = selector;
    const header = element("div", "connection-header");
    header.appendChild(element("h3", "", (output ? "Output " : "Input ") + named(connection)));
    if (typeof connection.enabled === "boolean")
        header.appendChild(toggle("Enabled", connection.enabled, selector, "enabled"));
    const types = connection.connection_types || [];
    if (types.length > 0 && connection.connection_type_selected) {
        const select = element("select", "connection-type");
        select.disabled = !admin || types.length < 2;
        select.setAttribute("aria-label", "Connection type of " + selector);
        for (const type of types) {
            const option = element("option", "", type.id);
            option.value = type.id;
            option.selected = type.id === connection.connection_type_selected;
            select.appendChild(option);
        }
        select.addEventListener("change", () => write(selector, "connection_type_selected=" + select.value));
        header.appendChild(select);
    }
    section.appendChild(header);
    section.appendChild(refusal(selector, "enabled"));
    section.appendChild(refusal(selector, "connection_type_selected"));
    for (const type of types)
        for (const signaling of type.signaling_types || [])
            for (const channel of signaling.channels || [])
                section.appendChild(channelRow(device, output, connection, type, signaling, channel));
    return section;
}

function render() {
    const devices = document.getElementById("devices");
    // A slider being dragged is carried over as it is.
    const dragged = held && devices.querySelector('[data-selector="' + CSS.escape(held) + '"]');
    const cards = [];
    for (const device of model.devices || []) {
        const card = element("article", "card device");
        card.dataset.device = device.id;
        card.appendChild(element("h2", "", named(device) + (device.enabled === false ? " \u2014 disabled" : "")));
        for (const connection of device.inputs || [])
            card.appendChild(connectionSection(device, false, connection));
        for (const connection of device.outputs || [])
            card.appendChild(connectionSection(device, true, connection));
        cards.push(card);
    }
    devices.replaceChildren(...cards);
    if (dragged) {
        const fresh = devices.querySelector('[data-selector="' + CSS.escape(held) + '"]');
        if (fresh)
            fresh.replaceWith(dragged);
    }
    document.getElementById("store").disabled = !admin || cards.length === 0 || trial !== null;
}

// ---- Start ---------------------------------------------------------------

function start() {
    document.getElementById("store").addEventListener("click", store);
    document.getElementById("trial-keep").addEventListener("click", () =>
        endTrial("confirm", "Kept: the change stays."));
    document.getElementById("trial-revert").addEventListener("click", () =>
        endTrial("rollback", "Reverted: the earlier settings are back."));

    // Only root may change the service's settings: sorvelctl runs with
    // Cockpit's administrative access, which the page says when it is off.
    const superuser = cockpit.dbus(null, { bus: "internal" }).proxy("cockpit.Superuser", "/superuser");
    const follow = () => {
        // "none" without the access, "init" while it is not known yet;
        // else the name of the way it was had ("sudo").
        const now = !!superuser.Current && superuser.Current !== "none" && superuser.Current !== "init";
        document.getElementById("access").hidden = superuser.Current !== "none";
        if (now !== admin) {
            admin = now;
            // What the service lets this user read may change with it.
            readCaps().then(read);
            // A trial started before this page was opened.
            readTrial();
        }
    };
    superuser.addEventListener("changed", follow);
    superuser.wait(follow);

    // Every change signal of the service's objects, and its coming and going.
    const bus = cockpit.dbus(SERVICE, { bus: "system" });
    bus.subscribe({ path_namespace: OBJECTS }, () => read());
    bus.addEventListener("owner", () => readCaps().then(read));

    readCaps().then(read);
}

document.addEventListener("DOMContentLoaded", start);
