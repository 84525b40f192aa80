// The development dashboard: shows what the service knows about each equipment, sends the agent
// its commands through the service's broker side, and follows changes over server-sent events.
// Everything that arrives from an agent is put into the page as text (textContent), never as
// markup.
"use strict";

(() => {
  // The agent's command table: the fields each action reads and their JSON types.
  const text = (key, label, extra = {}) => ({ key, label, kind: "text", ...extra });
  const int = (key, label, extra = {}) => ({ key, label, kind: "int", ...extra });
  const ACTIONS = [
    { group: "Processes", action: "list_processes", label: "List processes", quick: true },
    { group: "Processes", action: "kill_process", label: "Kill process", fields: [int("pid", "Process id", { min: 1 })] },
    { group: "Services", action: "list_services", label: "List services", quick: true },
    { group: "Services", action: "start_service", label: "Start service", fields: [text("name", "Service name (without .service)")] },
    { group: "Services", action: "stop_service", label: "Stop service", fields: [text("name", "Service name (without .service)")] },
    { group: "Services", action: "restart_service", label: "Restart service", fields: [text("name", "Service name (without .service)")] },
    {
      group: "Scripts", action: "run_script", label: "Run script", fields: [
        int("script_action_id", "Script action id", { auto: true }),
        text("name", "Name", { value: "dashboard" }),
        { key: "script_type", label: "Type", kind: "select", options: ["sh"] },
        { key: "content", label: "Script", kind: "code", value: "#!/bin/sh\necho \"hello from $(hostname)\"\n" },
        text("timeout", "Time limit (seconds)", { value: "60", pattern: "^[0-9]+$" }),
      ],
    },
    { group: "Scripts", action: "cancel_script", label: "Cancel script", fields: [int("script_action_id", "Script action id")] },
    { group: "Files and logs", action: "list_log_files", label: "List log files", quick: true },
    { group: "Files and logs", action: "download_log_file", label: "Upload a log file", fields: [text("file_name", "Log file name")] },
    {
      group: "Files and logs", action: "download_file", label: "Download a file to the equipment", fields: [
        text("file_name", "Save as"), text("file_url", "File URL", { placeholder: "http://127.0.0.1:PORT/file" }),
      ],
    },
    { group: "Desktop", action: "current_user", label: "Current user", quick: true },
    { group: "Desktop", action: "print_screen", label: "Screenshot", quick: true },
    { group: "Desktop", action: "show_tooltip", label: "Show a notification", fields: [text("_title", "Title"), text("_text", "Text")] },
    { group: "Desktop", action: "remote_access_confirm", label: "Ask consent for remote access", fields: [text("_message", "Message for the consent dialog")] },
    { group: "Inventory", action: "inventory", label: "Inventory", quick: true },
    { group: "Inventory", action: "ra_tools_inventory", label: "Remote-access tools inventory" },
    { group: "Remote access", action: "vnc_html5", label: "Start VNC through the repeater", fields: [text("param", "Repeater id"), text("_host", "Repeater host")] },
    { group: "Remote access", action: "check_vnc_installation", label: "Check VNC installation", fields: [{ key: "should_be_installed", label: "Should be installed", kind: "bool" }] },
    { group: "Remote access", action: "install_splashtop", label: "Install remote tool" },
    { group: "Remote access", action: "uninstall_splashtop", label: "Uninstall remote tool" },
    { group: "Remote access", action: "check_splashtop_installation", label: "Check remote tool installation", fields: [{ key: "should_be_installed", label: "Should be installed", kind: "bool" }] },
    { group: "Remote access", action: "create_splashtop_connection", label: "Create remote tool connection", fields: [text("rmm_session_pwd", "Session password", { secret: true }), text("req_perm", "Permission request")] },
    { group: "Remote access", action: "set_splashtop_rmm_session_pwd", label: "Set remote tool session password (ignored by the agent)" },
    { group: "Chat", action: "install_chat", label: "Install chat" },
    { group: "Chat", action: "update_chat_v2", label: "Update chat" },
    { group: "Chat", action: "uninstall_chat_v2", label: "Uninstall chat" },
    { group: "Chat", action: "open_chat_v2", label: "Open chat" },
    { group: "Chat", action: "close_chat_v2", label: "Close chat" },
    { group: "Agent and power", action: "update", label: "Self-update", confirm: true },
    { group: "Agent and power", action: "uninstall", label: "Uninstall the agent", confirm: true },
    { group: "Agent and power", action: "reboot", label: "Reboot", confirm: true },
    { group: "Agent and power", action: "reboot_safe", label: "Reboot (safe)", confirm: true },
    { group: "Agent and power", action: "reboot_normal", label: "Reboot (normal)", confirm: true },
    { group: "Agent and power", action: "shutdown", label: "Shut down", confirm: true },
  ];

  const $ = (id) => document.getElementById(id);
  let snapshot = null;
  let selected = null;
  const sorting = {};  // table name -> {key, descending}
  const downloadLinks = [];  // object URLs of the uploaded log files on the page
  const opened = new Set();  // inventory sections the user opened, kept across refreshes

  // Builds an element; text always goes in as text.
  function el(tag, options = {}, children = []) {
    const node = document.createElement(tag);
    if (options.cls) node.className = options.cls;
    if (options.text !== undefined && options.text !== null) node.textContent = String(options.text);
    for (const [name, value] of Object.entries(options.attrs || {})) node.setAttribute(name, value);
    for (const child of children) if (child) node.append(child);
    return node;
  }

  const show = (value) => (value === null || value === undefined ? "" :
    typeof value === "object" ? JSON.stringify(value) : String(value));
  const localTime = (iso) => (iso ? new Date(iso).toLocaleString() : "");

  function parseJson(textValue) {
    try { return JSON.parse(textValue); } catch { return undefined; }
  }

  // A table of rows (objects) whose columns sort on a click of their header.
  function sortableTable(name, rows, actions) {
    if (!rows.length) return el("p", { cls: "hint", text: "Empty list." });
    const columns = [];
    for (const row of rows) for (const key of Object.keys(row)) if (!columns.includes(key)) columns.push(key);
    const order = sorting[name];
    const sorted = rows.slice();
    if (order && columns.includes(order.key)) {
      const numeric = sorted.every((row) => row[order.key] === undefined || !isNaN(Number(row[order.key])));
      sorted.sort((a, b) => {
        const x = a[order.key], y = b[order.key];
        const result = numeric ? Number(x) - Number(y) : show(x).localeCompare(show(y));
        return order.descending ? -result : result;
      });
    }
    const head = el("tr", {}, columns.map((key) => {
      const mark = order && order.key === key ? (order.descending ? " ▼" : " ▲") : "";
      const th = el("th", { text: key + mark, attrs: { "data-column": key, title: "sort by " + key } });
      th.addEventListener("click", () => {
        const current = sorting[name];
        sorting[name] = { key, descending: !!current && current.key === key && !current.descending };
        render();
      });
      return th;
    }));
    if (actions) head.append(el("th"));
    const body = el("tbody", {}, sorted.map((row) => {
      const tr = el("tr", {}, columns.map((key) => el("td", { text: show(row[key]), attrs: { "data-column": key } })));
      if (actions) tr.append(el("td", {}, [actions(row)]));
      return tr;
    }));
    return el("table", { cls: "data", attrs: { "data-table": name } }, [el("thead", {}, [head]), body]);
  }

  // Any JSON value as tables and text.
  function renderValue(name, value) {
    if (Array.isArray(value)) {
      if (value.every((item) => item && typeof item === "object" && !Array.isArray(item))) {
        return sortableTable(name, value);
      }
      return el("ul", {}, value.map((item) => el("li", { text: show(item) })));
    }
    if (value && typeof value === "object") {
      const entries = Object.entries(value);
      // Records by name (disks by mount point, say) read best as one table.
      if (entries.length && entries.every(([, item]) => item && typeof item === "object" && !Array.isArray(item))) {
        return sortableTable(name, entries.map(([key, item]) => ({ "": key, ...item })));
      }
      return keyValues(value);
    }
    return el("p", { text: show(value) });
  }

  function keyValues(object) {
    return el("table", { cls: "kv" }, Object.entries(object).map(([key, value]) =>
      el("tr", {}, [el("th", { text: key }), el("td", { text: show(value) })])));
  }

  function badge(online) {
    if (online === true) return el("span", { cls: "badge online", text: "online" });
    if (online === false) return el("span", { cls: "badge offline", text: "offline" });
    return el("span", { cls: "badge unknown", text: "unknown" });
  }

  // Registered equipments and those the broker knows, by id.
  function equipments() {
    const byId = new Map();
    for (const entry of snapshot.state.equipments || []) {
      byId.set(String(entry.id), { id: String(entry.id), uuid: entry.uuid, request: entry.request });
    }
    for (const [id, presence] of Object.entries(snapshot.broker.presence || {})) {
      const entry = byId.get(id) || { id };
      entry.presence = presence;
      const payload = parseJson(presence.payload || "");
      if (payload && payload.uuid_id && !entry.uuid) entry.uuid = payload.uuid_id;
      byId.set(id, entry);
    }
    return [...byId.values()].sort((a, b) => Number(a.id) - Number(b.id));
  }

  function renderEquipments() {
    const list = equipments();
    if (!selected && list.length) selected = list[0].id;
    $("equipments-empty").hidden = list.length > 0;
    $("equipments").replaceChildren(...list.map((entry) => {
      const presence = entry.presence || {};
      const card = el("div", { cls: "equipment" + (entry.id === selected ? " selected" : ""), attrs: { "data-equipment": entry.id } }, [
        el("div", { cls: "row" }, [el("strong", { text: "Equipment " + entry.id }), badge(presence.online)]),
        el("div", { cls: "hint", text: "UUID " + show(entry.uuid) }),
        el("div", { cls: "hint presence-changed", text: presence.changed ? "last change " + localTime(presence.changed) : "no presence reported" }),
      ]);
      if (entry.request) {
        const shown = { ...entry.request };
        delete shown.token;  // a credential: not for the screen
        card.append(el("details", {}, [el("summary", { text: "registration" }), keyValues(shown)]));
      }
      card.addEventListener("click", () => { selected = entry.id; render(); });
      return card;
    }));
    $("target").textContent = selected ? "for equipment " + selected : "no equipment selected";
    const answer = snapshot.state.answers ? snapshot.state.answers.equipment_get : null;
    $("settings").replaceChildren(renderValue("settings", answer));
  }

  function reply(action) {
    const replies = (snapshot.broker.responses || {})[selected] || {};
    const entry = replies[action];
    if (!entry || !entry.envelope) return null;
    return { time: entry.time, param: entry.envelope.param };
  }

  function renderList(action, container, timeLabel, actions) {
    const got = reply(action);
    $(timeLabel).textContent = got ? "received " + localTime(got.time) : "";
    if (!got) {
      $(container).replaceChildren(el("p", { cls: "hint", text: `Send "${action}" to see the list.` }));
      return null;
    }
    const rows = parseJson(got.param);
    if (!Array.isArray(rows)) {
      $(container).replaceChildren(el("pre", { text: show(got.param) }));
      return null;
    }
    return rows;
  }

  function renderProcesses() {
    const rows = renderList("list_processes", "processes", "processes-time");
    if (!rows) return;
    const filter = $("processes-filter").value.trim().toLowerCase();
    const shown = filter ? rows.filter((row) => show(row.name).toLowerCase().includes(filter) || show(row.id) === filter) : rows;
    $("processes").replaceChildren(sortableTable("processes", shown, (row) => {
      const button = el("button", { cls: "small", text: "kill" });
      button.addEventListener("click", () => send({ action: "kill_process", pid: Number(row.id) }, true));
      return button;
    }));
  }

  function renderServices() {
    const rows = renderList("list_services", "services", "services-time");
    if (!rows) return;
    $("services").replaceChildren(sortableTable("services", rows, (row) => {
      const span = el("span", { cls: "buttons" });
      for (const verb of ["start", "stop", "restart"]) {
        const button = el("button", { cls: "small", text: verb });
        button.addEventListener("click", () => send({ action: verb + "_service", name: show(row.name) }));
        span.append(button);
      }
      return span;
    }));
  }

  function renderScreenshot() {
    const got = reply("show_equipment_print");
    $("screenshot-time").textContent = got ? "received " + localTime(got.time) : "";
    if (!got) return;
    const data = show(got.param).replace(/\s/g, "");
    // Only Base64 becomes an image address; anything else is shown as the text it is.
    if (!/^[A-Za-z0-9+/]+={0,2}$/.test(data)) {
      $("screenshot").replaceChildren(el("pre", { text: show(got.param) }));
      return;
    }
    const image = el("img", { attrs: { alt: "screenshot of the equipment", id: "screenshot-image" } });
    image.src = "data:image/png;base64," + data;
    $("screenshot").replaceChildren(image);
  }

  function renderScripts() {
    const results = (snapshot.state.script_results || []).slice().reverse();
    if (!results.length) {
      $("scripts").replaceChildren(el("p", { cls: "hint", text: "No script has reported yet." }));
      return;
    }
    $("scripts").replaceChildren(...results.map((result) => {
      const status = show(result.script_action_status);
      return el("div", { cls: "script", attrs: { "data-script": show(result.script_action_id) } }, [
        el("div", { cls: "row" }, [
          el("strong", { text: "Script action " + show(result.script_action_id) }),
          el("span", { cls: "badge " + (status === "success" ? "online" : "offline"), text: status }),
          el("span", { cls: "hint", text: "equipment " + show(result.equipment_id) + ", finished " + show(result.script_action_finish_date) }),
        ]),
        el("pre", { cls: "log", text: show(result.script_action_log) }),
      ]);
    }));
  }

  function bytesOf(file) {
    if (!file.content_base64) return new TextEncoder().encode(show(file.content));
    const binary = atob(show(file.content));
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
  }

  function renderLogs() {
    const rows = renderList("list_log_files", "logs", "logs-time");
    if (rows) {
      $("logs").replaceChildren(sortableTable("logs", rows, (row) => {
        const button = el("button", { cls: "small", text: "upload" });
        button.addEventListener("click", () => send({ action: "download_log_file", file_name: show(row.name) }));
        return button;
      }));
    }
    // The links of the previous rendering go with it; their files would stay in memory otherwise.
    for (const url of downloadLinks.splice(0)) URL.revokeObjectURL(url);
    const uploads = snapshot.state.log_uploads || [];
    if (!uploads.length) {
      $("uploads").replaceChildren(el("p", { cls: "hint", text: "No log file uploaded yet." }));
      return;
    }
    $("uploads").replaceChildren(el("ul", {}, uploads.map((upload) => {
      if (upload.error_report) return el("li", { cls: "error", text: "error: " + show(upload.error_report) });
      return el("li", {}, (upload.files || []).map((file) => {
        const link = el("a", { text: show(file.filename) + " (" + show(file.size) + " bytes)" });
        const name = show(file.filename).split("/").pop() || "log.txt";
        link.setAttribute("download", name);
        link.href = URL.createObjectURL(new Blob([bytesOf(file)], { type: "text/plain" }));
        downloadLinks.push(link.href);
        return link;
      }));
    })));
  }

  function renderUser() {
    const users = snapshot.state.current_users || [];
    const last = users.length ? users[users.length - 1] : null;
    $("current-user").replaceChildren(last ? renderValue("current-user", last.current_user !== undefined ? last.current_user : last)
      : el("p", { cls: "hint", text: "Send \"current_user\" to see who is at the equipment." }));
    const answers = snapshot.state.remote_confirmations || [];
    $("consents").replaceChildren(answers.length ? sortableTable("consents", answers)
      : el("p", { cls: "hint", text: "No consent answer yet." }));
  }

  function renderInventory() {
    const inventory = snapshot.state.inventory || {};
    const changes = snapshot.inventory_changes || {};
    const types = Object.keys(inventory).sort();
    if (!types.length) {
      $("inventory").replaceChildren(el("p", { cls: "hint", text: "No inventory received yet." }));
      return;
    }
    $("inventory").replaceChildren(...types.map((type) => el("div", { cls: "inventory-type", attrs: { "data-inventory": type } }, [
      el("h3", { text: type }),
      ...Object.keys(inventory[type]).sort().map((section) => {
        const name = type + "/" + section;
        const details = el("details", { cls: "section", attrs: { "data-section": section } }, [
          el("summary", {}, [
            el("strong", { text: section }),
            el("span", { cls: "hint", text: (changes[type] && changes[type][section]) ? " changed " + localTime(changes[type][section]) : "" }),
          ]),
          renderValue("inventory-" + name, inventory[type][section]),
        ]);
        details.open = opened.has(name);
        details.addEventListener("toggle", () => { if (details.open) opened.add(name); else opened.delete(name); });
        return details;
      }),
    ])));
  }

  function renderBroker() {
    const broker = snapshot.broker;
    const pill = $("broker");
    pill.textContent = broker.address ? `broker ${broker.address}: ${broker.connected ? "connected" : "disconnected"}` : "no broker";
    pill.className = "pill " + (broker.connected ? "good" : "bad");
  }

  function render() {
    if (!snapshot) return;
    renderBroker();
    renderEquipments();
    renderProcesses();
    renderServices();
    renderScreenshot();
    renderScripts();
    renderLogs();
    renderUser();
    renderInventory();
    renderRemote();
  }

  let loading = false;
  let again = false;
  async function refresh() {
    if (loading) { again = true; return; }
    loading = true;
    try {
      const response = await fetch("/_dev/dashboard/snapshot", { cache: "no-store" });
      if (response.ok) {
        snapshot = await response.json();
        render();
        document.body.dataset.version = String(snapshot.version);
      }
    } catch (error) {
      $("live").textContent = "live: " + error;
    } finally {
      loading = false;
      if (again) { again = false; refresh(); }
    }
  }

  // --- Commands ------------------------------------------------------------------------------

  let nextScriptId = Date.now() % 1000000;

  function buildField(field) {
    const id = "field-" + field.key;
    let input;
    if (field.kind === "code") {
      input = el("textarea", { cls: "code", attrs: { id, rows: "8", spellcheck: "false" } });
      input.value = field.value || "";
    } else if (field.kind === "select") {
      input = el("select", { attrs: { id } }, field.options.map((option) => el("option", { text: option, attrs: { value: option } })));
    } else if (field.kind === "bool") {
      input = el("input", { attrs: { id, type: "checkbox" } });
    } else {
      input = el("input", { attrs: { id, type: field.kind === "int" ? "number" : (field.secret ? "password" : "text") } });
      if (field.kind === "int" && field.min !== undefined) input.min = field.min;
      if (field.placeholder) input.placeholder = field.placeholder;
      input.value = field.auto ? String(++nextScriptId) : (field.value || "");
    }
    input.dataset.key = field.key;
    return el("label", { cls: field.kind === "code" ? "block" : "" }, [el("span", { text: field.label }), input]);
  }

  function currentAction() {
    return ACTIONS.find((entry) => entry.action === $("action").value);
  }

  function showFields() {
    $("fields").replaceChildren(...(currentAction().fields || []).map(buildField));
  }

  function readCommand() {
    const entry = currentAction();
    const command = { action: entry.action };
    for (const field of entry.fields || []) {
      const input = document.getElementById("field-" + field.key);
      if (field.kind === "bool") {
        command[field.key] = input.checked;
      } else if (field.kind === "int") {
        const value = Number(input.value);
        if (!Number.isInteger(value)) throw new Error(field.label + " must be a whole number");
        command[field.key] = value;
      } else {
        if (field.pattern && !new RegExp(field.pattern).test(input.value)) throw new Error(field.label + " is not valid");
        command[field.key] = input.value;  // "timeout" too: the agent reads it as text
      }
    }
    return command;
  }

  // A service started with a key (the demo's) takes commands only with it. Its address carries
  // the key after "#key=", which the browser sends nowhere; the page keeps it for this tab and
  // takes it off the address bar.
  const KEY_ITEM = "ombrix-dashboard-key";
  function readKey() {
    const fromAddress = new URLSearchParams(location.hash.slice(1)).get("key");
    if (fromAddress) {
      sessionStorage.setItem(KEY_ITEM, fromAddress);
      history.replaceState(null, "", location.pathname + location.search);
    }
    return sessionStorage.getItem(KEY_ITEM);
  }
  const key = readKey();

  async function send(command, ask = false, equipment = selected) {
    const entry = ACTIONS.find((candidate) => candidate.action === command.action);
    if (!equipment) { $("send-status").textContent = "Select an equipment first."; return; }
    if ((ask || (entry && entry.confirm)) && !window.confirm(`Send "${command.action}" to equipment ${equipment}?`)) return;
    let sent = false;
    const item = el("li", { text: `${new Date().toLocaleTimeString()} ${command.action} → ${equipment}: sending` });
    $("sent").prepend(item);
    try {
      const response = await fetch("/_dev/dashboard/command", {
        method: "POST",
        headers: { "Content-Type": "application/json", ...(key ? { Authorization: "Bearer " + key } : {}) },
        body: JSON.stringify({ equipment_id: equipment, command }),
      });
      const answer = await response.json().catch(() => ({}));
      const refused = response.status === 401 ? " (open the dashboard at the address with #key= that the demo printed)" : "";
      const outcome = response.ok ? "sent" : "failed: " + show(answer.error || response.status) + refused;
      item.textContent = `${new Date().toLocaleTimeString()} ${command.action} → ${equipment}: ${outcome}`;
      item.className = response.ok ? "" : "error";
      $("send-status").textContent = outcome;
      sent = response.ok;
    } catch (error) {
      item.textContent += " failed: " + error;
      item.className = "error";
    }
    if (command.action === "run_script") {
      const id = document.getElementById("field-script_action_id");
      if (id) id.value = String(++nextScriptId);
    }
    return sent;
  }

  function setUpCommands() {
    const groups = new Map();
    for (const entry of ACTIONS) {
      if (!groups.has(entry.group)) groups.set(entry.group, el("optgroup", { attrs: { label: entry.group } }));
      groups.get(entry.group).append(el("option", { text: `${entry.label} (${entry.action})`, attrs: { value: entry.action } }));
    }
    $("action").replaceChildren(...groups.values());
    $("action").value = "run_script";
    $("action").addEventListener("change", showFields);
    showFields();
    $("command-form").addEventListener("submit", (event) => {
      event.preventDefault();
      let command;
      try {
        command = readCommand();
      } catch (error) {
        $("send-status").textContent = error.message;
        return;
      }
      send(command);
    });
    $("quick").replaceChildren(...ACTIONS.filter((entry) => entry.quick).map((entry) => {
      const button = el("button", { text: entry.label, attrs: { "data-action": entry.action, type: "button" } });
      button.addEventListener("click", () => send({ action: entry.action }));
      return button;
    }));
    $("processes-filter").addEventListener("input", () => renderProcesses());
  }

  // --- Remote access -------------------------------------------------------------------------
  // "Start remote access" has the service send "vnc_html5" with a fresh session id; the agent's
  // x11vnc connects out to the service's repeater, and noVNC (Debian's package, served by the
  // service) joins it through the service's WebSocket bridge with the same id.

  let remote = null;  // {id, socket, rfb, stopAsked, closeReason}

  function remoteState(state, why = "") {
    const badge = $("remote-state");
    badge.textContent = state;
    badge.dataset.state = state;
    badge.className = "badge " + state;
    $("remote-why").textContent = why;
    $("remote-start").disabled = state === "connecting" || state === "connected";
    $("remote-stop").disabled = !(state === "connecting" || state === "connected");
  }

  function renderRemote() {
    const repeater = snapshot.remote ? snapshot.remote.repeater : null;
    $("remote-target").textContent = remote ? `session ${remote.id.slice(0, 8)}… on equipment ${remote.equipment}` : "";
    $("remote-hint").textContent = repeater
      ? `The equipment's VNC server connects to the repeater at ${repeater}:5500; the viewer below joins it through this service.`
      : "No remote desktop here: this service runs without a repeater (--repeater). The demo starts one only when a desktop is present (a DISPLAY with an active graphical session).";
    if (!remote) $("remote-start").disabled = !repeater;
  }

  function endedBecause(event) {
    const parts = [];
    if (remote && remote.stopAsked) parts.push("stopped from this page");
    if (remote && remote.closeReason) parts.push(remote.closeReason);
    else if (remote && remote.securityReason) parts.push(remote.securityReason);
    else if (event && event.detail && !event.detail.clean) parts.push("the connection was lost");
    return parts.join(": ") || "the session ended";
  }

  async function startRemote() {
    if (!selected) { remoteState("ended", "Select an equipment first."); return; }
    if (remote && remote.rfb) remote.rfb.disconnect();
    remoteState("connecting", "asking the equipment to start its VNC server");
    let answer = {};
    let response;
    try {
      response = await fetch("/_dev/dashboard/remote", {
        method: "POST",
        headers: { "Content-Type": "application/json", ...(key ? { Authorization: "Bearer " + key } : {}) },
        body: JSON.stringify({ equipment_id: selected }),
      });
      answer = await response.json().catch(() => ({}));
    } catch (error) {
      remoteState("ended", "the service did not answer: " + error);
      return;
    }
    if (!response.ok) {
      remoteState("ended", "not started: " + show(answer.error || response.status));
      return;
    }
    const session = { id: answer.id, equipment: selected, stopAsked: false, closeReason: "" };
    remote = session;
    $("sent").prepend(el("li", { text: `${new Date().toLocaleTimeString()} vnc_html5 → ${selected}: sent (repeater ${answer.host})` }));
    renderRemote();
    remoteState("connecting", "waiting for the equipment's VNC server to reach the repeater");
    let RFB;
    try {
      ({ default: RFB } = await import("/_dev/dashboard/novnc/core/rfb.js"));
    } catch (error) {
      remoteState("ended", "the viewer (novnc) could not be loaded: " + error);
      return;
    }
    if (remote !== session) return;
    const address = new URL(snapshot.remote.viewer + "?id=" + encodeURIComponent(session.id), location.href);
    address.protocol = location.protocol === "https:" ? "wss:" : "ws:";
    session.socket = new WebSocket(address, ["binary"]);
    // Registered before the viewer's own handler: the reason is known when it reports the end.
    session.socket.addEventListener("close", (event) => { session.closeReason = event.reason; });
    $("remote-screen").replaceChildren();
    session.rfb = new RFB($("remote-screen"), session.socket, { shared: true });
    session.rfb.scaleViewport = true;
    session.rfb.addEventListener("connect", () => {
      if (remote === session) remoteState("connected", "the equipment's desktop; click into it to type");
    });
    session.rfb.addEventListener("securityfailure", (event) => {
      session.securityReason = "the VNC server refused the viewer: " + show(event.detail.reason || event.detail.status);
    });
    session.rfb.addEventListener("disconnect", (event) => {
      if (remote === session) remoteState("ended", endedBecause(event));
    });
  }

  async function stopRemote() {
    if (!remote) return;
    remote.stopAsked = true;
    const sent = await send({ action: "stop_service", name: "uvnc_service" }, false, remote.equipment);
    if (!sent) {
      remote.stopAsked = false;
      $("remote-why").textContent = "the stop could not be sent: " + $("send-status").textContent;
    }
  }

  function setUpRemote() {
    $("remote-start").addEventListener("click", startRemote);
    $("remote-stop").addEventListener("click", stopRemote);
    remoteState("idle");
    $("remote-start").disabled = true;
  }

  function listen() {
    const events = new EventSource("/_dev/dashboard/events");
    events.addEventListener("change", refresh);
    events.addEventListener("open", () => { $("live").textContent = "live"; $("live").className = "pill good"; });
    events.addEventListener("error", () => { $("live").textContent = "live: reconnecting"; $("live").className = "pill bad"; });
  }

  setUpCommands();
  setUpRemote();
  listen();
  refresh();
})();
