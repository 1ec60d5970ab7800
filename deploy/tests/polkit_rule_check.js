// Evaluates the polkit rule against a table of requests with a stand-in of polkit's
// rule interface. Argument: the rule file.
const fs = require("fs");
const rules = [];
const polkit = {Result: {YES: "yes", NO: "no", NOT_HANDLED: null}, addRule: (f) => rules.push(f)};
new Function("polkit", fs.readFileSync(process.argv[2], "utf8"))(polkit);

function decide(id, details, groups) {
  const action = {id, lookup: (k) => details[k]};
  const subject = {isInGroup: (g) => groups.includes(g)};
  for (const rule of rules) {
    const r = rule(action, subject);
    if (r !== null && r !== undefined) return r;
  }
  return null;
}
const exec = (line) => ({program: line.split(" ")[0], command_line: line});
const member = ["users", "kestrova"];
const cases = [
  // pkexec systemctl <verb> <unit>, as service control runs it
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl start kestrova-link.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl stop kestrova-queue.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl restart kestrova-agent.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/bin/systemctl enable kestrova-link.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl disable kestrova-queue.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl start kestrova-link.service"), ["users"], null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl start ssh.service"), member, null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl mask kestrova-link.service"), member, null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl edit kestrova-link.service"), member, null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl start kestrova-link.service ssh.service"), member, null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl start"), member, null],
  ["org.freedesktop.policykit.exec", exec("/bin/sh -c systemctl start kestrova-link.service"), member, null],
  ["org.freedesktop.policykit.exec", exec("/tmp/systemctl start kestrova-link.service"), member, null],
  ["org.freedesktop.policykit.exec", {program: "/usr/bin/systemctl",
                                      command_line: "/tmp/x start kestrova-link.service"}, member, null],
  // systemd's own unit management
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-link.service", verb: "restart"}, member, "yes"],
  ["org.freedesktop.systemd1.manage-units", {unit: "dbus.service", verb: "stop"}, member, null],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-link.service", verb: "kill"}, member, null],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-link.service", verb: "start"}, [], null],
  ["org.freedesktop.systemd1.manage-unit-files", {}, member, null],
  ["org.freedesktop.login1.reboot", {}, member, null],
];
let failed = 0;
for (const [id, details, groups, want] of cases) {
  const got = decide(id, details, groups);
  if (got !== want) {
    failed++;
    console.error(`${id} ${JSON.stringify(details)} groups=${groups}: got ${got}, want ${want}`);
  }
}
process.exit(failed ? 1 : 0);
