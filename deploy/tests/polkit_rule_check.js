// Evaluates the polkit rule against a table of requests with a stand-in of polkit's
// rule interface. Arguments: the rule file, and optionally the program that prints what
// the service-control layer runs (its units, verbs and command lines): the rule's lists
// must then be exactly the code's, and every command the code builds must be granted.
const fs = require("fs");
const rules = [];
const polkit = {Result: {YES: "yes", NO: "no", NOT_HANDLED: null}, addRule: (f) => rules.push(f)};
new Function("polkit", fs.readFileSync(process.argv[2], "utf8"))(polkit);

function decide(id, details, groups, user = "alice") {
  const action = {id, lookup: (k) => details[k]};
  const subject = {user, isInGroup: (g) => groups.includes(g)};
  for (const rule of rules) {
    const r = rule(action, subject);
    if (r !== null && r !== undefined) return r;
  }
  return null;
}
const exec = (line) => ({program: line.split(" ")[0], command_line: line});
const member = ["users", "kestrova"];
// The service account: in its own group, which is the group of the desktop users too.
const account = ["kestrova"];
const cases = [
  // pkexec systemctl <verb> <unit>, as service control runs it
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl start kestrova-link.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl stop kestrova-queue.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl restart kestrova-agent.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/bin/systemctl enable kestrova-link.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl disable kestrova-queue.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl try-restart kestrova-agent.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl restart --no-block kestrova-link.service"), member, "yes"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl start kestrova-link.service"), ["users"], null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl reload kestrova-link.service"), member, null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl --no-block restart kestrova-link.service"), member, null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl restart --no-block --no-block kestrova-link.service"), member, null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl restart --force kestrova-link.service"), member, null],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl restart --no-block ssh.service"), member, null],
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
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-agent.service", verb: "try-restart"}, member, "yes"],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-agent.service", verb: "reload-or-restart"}, member, null],
  ["org.freedesktop.systemd1.manage-units", {unit: "dbus.service", verb: "stop"}, member, null],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-link.service", verb: "kill"}, member, null],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-link.service", verb: "start"}, [], null],
  ["org.freedesktop.systemd1.manage-unit-files", {}, member, null],
  ["org.freedesktop.login1.reboot", {}, member, null],
  // The service account: the agent's start, stop and restart, which the link runs on the
  // web server's request, and no for everything else of systemd's and pkexec's.
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-agent.service", verb: "restart"}, account, "yes", "kestrova"],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-agent.service", verb: "start"}, account, "yes", "kestrova"],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-agent.service", verb: "stop"}, account, "yes", "kestrova"],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-agent.service", verb: "try-restart"}, account, "no", "kestrova"],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-agent.service", verb: "reload"}, account, "no", "kestrova"],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-link.service", verb: "restart"}, account, "no", "kestrova"],
  ["org.freedesktop.systemd1.manage-units", {unit: "kestrova-queue.service", verb: "stop"}, account, "no", "kestrova"],
  ["org.freedesktop.systemd1.manage-units", {unit: "ssh.service", verb: "restart"}, account, "no", "kestrova"],
  ["org.freedesktop.systemd1.manage-unit-files", {}, account, "no", "kestrova"],
  ["org.freedesktop.systemd1.reload-daemon", {}, account, "no", "kestrova"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl restart kestrova-agent.service"), account, "no", "kestrova"],
  ["org.freedesktop.policykit.exec", exec("/usr/bin/systemctl disable kestrova-link.service"), account, "no", "kestrova"],
  ["org.freedesktop.login1.reboot", {}, account, null, "kestrova"],
];
// The code's own lists and command lines: "unit <u>", "verb <v>", "command <argv...>".
if (process.argv[3]) {
  const printed = require("child_process").execFileSync(process.argv[3], {encoding: "utf8"});
  const code = {unit: [], verb: [], command: [], "account-unit": [], "account-verb": []};
  for (const line of printed.split("\n").filter((l) => l)) {
    const blank = line.indexOf(" ");
    code[line.slice(0, blank)].push(line.slice(blank + 1));
  }
  const ruleText = fs.readFileSync(process.argv[2], "utf8");
  const list = (name) => JSON.parse(ruleText.match(new RegExp("var " + name + " = (\\[[^\\]]*\\]);"))[1]);
  const same = (a, b) => JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());
  if (!same(list("verbs"), code.verb)) {
    console.error(`rule verbs ${list("verbs")} differ from the code's ${code.verb}`);
    process.exit(1);
  }
  if (!same(list("units"), code.unit)) {
    console.error(`rule units ${list("units")} differ from the code's ${code.unit}`);
    process.exit(1);
  }
  if (!same(list("accountVerbs"), code["account-verb"]) || !same(list("accountUnits"), code["account-unit"])) {
    console.error(`the service account's ${list("accountUnits")} ${list("accountVerbs")} differ from the link's ` +
                  `${code["account-unit"]} ${code["account-verb"]}`);
    process.exit(1);
  }
  if (code.command.length === 0) {
    console.error("the code printed no command lines");
    process.exit(1);
  }
  for (const command of code.command) {
    const words = command.split(" ");
    if (words[0] !== "systemctl") continue;
    cases.push(["org.freedesktop.policykit.exec", exec("/usr/bin/" + command), member, "yes"]);
    cases.push(["org.freedesktop.policykit.exec", exec("/usr/bin/" + command), ["users"], null]);
  }
  for (const verb of code.verb) {
    for (const unit of code.unit) {
      cases.push(["org.freedesktop.systemd1.manage-units", {unit, verb}, member, "yes"]);
    }
  }
}
let failed = 0;
for (const [id, details, groups, want, user] of cases) {
  const got = decide(id, details, groups, user);
  if (got !== want) {
    failed++;
    console.error(`${id} ${JSON.stringify(details)} user=${user} groups=${groups}: got ${got}, want ${want}`);
  }
}
process.exit(failed ? 1 : 0);
