// The Work group view: the space chart, one card per member (role, access, folders, a new
// password, removal) and the form that adds a person.
//
// Every status render calls renderGroup() and renderPasswordNote(); member changes go to the
// core through save_member and remove_member, whose answers are status snapshots handed to the
// status render. The page decides nothing about who may do what: the service accepts or refuses.
//
// Redraw rule: the member list is rebuilt only when the members, folders or maximum changed and
// no member request started here is pending, or after a refused one; so a card keeps what the
// user is typing, ticking or choosing while the poll goes on.

import { type Args, insideShell, invoke } from "../bridge";
import { byId, make, setShown, setText, shownText } from "../dom";
import { errorText, listOf, numberOf, textOf } from "../format";
import { render, renderSteps, type Snapshot } from "../render";
import { ACCESS_OPTIONS, ROLE_OPTIONS, fillPicker, makePicker, setPicker, wirePickers } from "./picker";
import { drawChart, hideChart } from "./space-chart";

type Rec = Record<string, unknown>;

const MAX_DEPTH = 6;
const INDENT_PX = 14;
const MIN_PASSWORD = 8;
// Upper case without I and O, lower case without l, digits 2 to 9: 57 characters.
const ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// What the member list was last drawn from: "", "checking", or the signature of a drawn list.
let drawnSignature = "";
// Member requests started here and not answered yet (a count: two may run at once).
let pendingRequests = 0;
// True while an add is pending: "Add person" stays disabled whatever the limit says.
let addPending = false;
// The last render found as many members as the maximum allows.
let groupFull = false;
// The folders the add form's checklist was last built from.
let folderSignature = "";
// The last password note rendered; a note is written into the error line when it arrives.
let lastNote = "";

const groupError = () => byId("group-error");
const recs = (value: unknown): Rec[] => listOf(value).map((v) => (v ?? {}) as Rec);

// 16 characters, each from one random byte modulo 57.
export function generatePassword(bytes: Uint8Array = crypto.getRandomValues(new Uint8Array(16))): string {
  return Array.from(bytes, (b) => ALPHABET[b % ALPHABET.length]).join("");
}

// ---- folder checklists ----

// Steps up the parent chain, at most six, stopping at a missing parent or a loop.
export function folderDepth(folder: Rec, folders: Map<string, Rec>): number {
  const met = new Set<string>();
  let parent = textOf(folder.parentId);
  let depth = 0;
  while (parent !== "" && !met.has(parent) && depth < MAX_DEPTH) {
    met.add(parent);
    depth += 1;
    parent = textOf(folders.get(parent)?.parentId);
  }
  return depth;
}

function checklist(folders: Rec[], ticked: Set<string>): HTMLLabelElement[] {
  const byFolderId = new Map<string, Rec>();
  for (const f of folders) if (!byFolderId.has(textOf(f.id))) byFolderId.set(textOf(f.id), f);
  return folders.map((f) => {
    const box = make("input", { type: "checkbox", value: textOf(f.id) });
    box.checked = ticked.has(box.value);
    const row = make("label", { class: "check" }, box, textOf(f.name) || "Folder");
    row.style.marginLeft = `${folderDepth(f, byFolderId) * INDENT_PX}px`;
    return row;
  });
}

function tickedIds(container: Element | null): string[] {
  if (!container) return [];
  return [...container.querySelectorAll<HTMLInputElement>("input[type=checkbox]")]
    .filter((box) => box.checked)
    .map((box) => box.value);
}

// Rebuilds the add form's checklist when the folders changed, keeping the ticks of the folders
// still there.
function refreshFormFolders(folders: Rec[]): void {
  const signature = folders
    .map((f) => `${textOf(f.id)}:${textOf(f.parentId)}:${textOf(f.name)}`)
    .join("|");
  if (signature === folderSignature) return;
  folderSignature = signature;
  const box = byId("member-folders");
  box.replaceChildren(...checklist(folders, new Set(tickedIds(box))));
}

// ---- member cards ----

function accessMode(m: Rec): string {
  const mode = textOf(m.accessMode);
  if (mode === "files" || mode === "folders" || mode === "pick") return mode;
  return m.accessAll === true ? "files" : "pick";
}

function button(label: string, cls: string, marker: string): HTMLButtonElement {
  return make("button", { type: "button", class: cls, [marker]: true }, label);
}

function memberCard(m: Rec, folders: Rec[]): HTMLElement {
  const name = textOf(m.name);
  const email = textOf(m.email);
  const card = make(
    "article",
    { class: "person", "data-id": textOf(m.id), "data-name": name, "data-email": email },
    make("h3", {}, name || email || "Person"),
  );
  if (m.you === true) {
    card.append(make("p", {}, `${email} · Owner`), make("p", {}, "All files"));
    return card;
  }
  const mode = accessMode(m);
  const checks = make("div", { class: "checks" }, ...checklist(folders, new Set(listOf(m.folderIds).map(textOf))));
  checks.hidden = mode !== "pick";
  const password = make("input", {
    type: "text",
    placeholder: "New password",
    autocomplete: "new-password",
    "data-password": true,
  });
  card.append(
    make("p", {}, email),
    makePicker("role", ROLE_OPTIONS, m.role === "Read only" ? "Read only" : "Collaborator"),
    makePicker("access", ACCESS_OPTIONS, mode),
    checks,
    make(
      "div",
      { class: "pass-row" },
      password,
      button("Generate", "btn ghost", "data-generate"),
      button("Set password", "btn ghost", "data-set-password"),
    ),
    button("Remove", "btn danger", "data-remove"),
  );
  return card;
}

// ---- render ----

function renderSignedOut(): void {
  hideChart(byId("space-pie"));
  setText(byId("group-note"), "");
  drawnSignature = "";
  const hint = make("p", { class: "quiet" }, "Sign in from Status to manage the work group.");
  byId("group-list").replaceChildren(hint);
}

function updateAddButton(): void {
  byId<HTMLButtonElement>("member-add").disabled = addPending || groupFull;
}

function renderMembers(members: Rec[], folders: Rec[], max: number): void {
  const list = byId("group-list");
  if (max === 0 && members.length === 0) {
    if (drawnSignature === "checking") return;
    list.replaceChildren(make("p", { class: "quiet" }, "Checking the work group…"));
    drawnSignature = "checking";
    return;
  }
  const signature = JSON.stringify({ members, folders, max });
  if (pendingRequests > 0 || signature === drawnSignature) return;
  drawnSignature = signature;
  list.replaceChildren(...members.map((m) => memberCard(m, folders)));
}

export function renderGroup(r: Snapshot, signedIn: boolean): void {
  setShown(byId("group-form"), signedIn);
  if (!signedIn) {
    renderSignedOut();
    return;
  }
  const members = recs(r.members);
  const folders = recs(r.folders);
  const max = numberOf(r.maxUsers);
  const noun = max === 1 ? "person" : "people";
  setText(byId("group-note"), max > 0 ? `${members.length} of ${max} ${noun}` : "");
  drawChart(byId("space-pie"), members, r.quotaBytes);
  groupFull = max > 0 && members.length >= max;
  updateAddButton();
  refreshFormFolders(folders);
  setShown(byId("member-folders"), byId("access-pick").dataset.value === "pick");
  renderMembers(members, folders, max);
}

// A note replaces the error line when it arrives, not at every render, so an error written
// after it stays readable.
export function renderPasswordNote(r: Snapshot): void {
  const note = textOf(r.passwordNote);
  if (note !== "" && note !== lastNote) setText(groupError(), note);
  lastNote = note;
}

// An action's error: the line sits above the member list, so it is brought into view, else a
// click far below it (on "Add person", say) would seem to do nothing.
function showGroupError(text: string): void {
  const line = groupError();
  setText(line, text);
  line.scrollIntoView({ block: "nearest" });
}

// ---- member requests ----

interface After {
  answered?: () => void;
  refused?: () => void;
  always?: () => void;
}

// One save_member or remove_member: the answer goes to the status render (the note it carries
// counts as new), a refusal's text to the error line. The pending count covers both.
function memberRequest(command: string, args: Args, after: After = {}): void {
  setText(groupError(), "");
  pendingRequests += 1;
  invoke(command, args)
    .then(
      (answer) => {
        lastNote = "";
        render(answer);
        after.answered?.();
      },
      (reason) => {
        showGroupError(errorText(reason));
        after.refused?.();
      },
    )
    .finally(() => {
      after.always?.();
      pendingRequests -= 1;
    });
}

const redrawAfterRefusal: After = {
  refused: () => {
    drawnSignature = "";
  },
};

function memberSave(card: HTMLElement, password: string): void {
  const access = card.querySelector<HTMLElement>('.pick[data-kind="access"]');
  const role = card.querySelector<HTMLElement>('.pick[data-kind="role"]');
  const checks = card.querySelector<HTMLElement>(".checks");
  const mode = access?.dataset.value || "files";
  setShown(checks, mode === "pick");
  const ticked = tickedIds(checks);
  if (mode === "pick" && ticked.length === 0) {
    showGroupError("Choose a folder");
    return;
  }
  const args = {
    id: card.dataset.id ?? "",
    name: card.dataset.name ?? "",
    email: card.dataset.email ?? "",
    role: role?.dataset.value || "Collaborator",
    accessMode: mode,
    folderIds: mode === "pick" ? ticked : [],
    password,
  };
  memberRequest("save_member", args, redrawAfterRefusal);
}

function setPassword(card: HTMLElement): void {
  const input = card.querySelector<HTMLInputElement>("[data-password]");
  const password = (input?.value ?? "").trim();
  if ([...password].length < MIN_PASSWORD) {
    showGroupError("Password needs 8 characters");
    return;
  }
  memberSave(card, password);
}

function removeMember(card: HTMLElement): void {
  if (!insideShell()) return;
  const who = shownText(card.dataset.name || "this person");
  if (!window.confirm(`Remove ${who} from the work group? Files stay in My files.`)) return;
  memberRequest("remove_member", { id: card.dataset.id ?? "" }, redrawAfterRefusal);
}

function onCardClick(event: Event): void {
  const target = event.target instanceof Element ? event.target : null;
  const card = target?.closest<HTMLElement>(".person");
  if (!target || !card) return;
  if (target.closest("[data-generate]")) {
    const input = card.querySelector<HTMLInputElement>("[data-password]");
    if (input) input.value = generatePassword();
  } else if (target.closest("[data-set-password]")) {
    setPassword(card);
  } else if (target.closest("[data-remove]")) {
    removeMember(card);
  }
}

function onCardChange(event: Event): void {
  const target = event.target instanceof Element ? event.target : null;
  const card = target?.closest<HTMLElement>(".person");
  if (card && target?.closest(".checks")) memberSave(card, "");
}

function onPickerChoice(picker: HTMLElement, value: string): void {
  if (picker.id === "access-pick") {
    setShown(byId("member-folders"), value === "pick");
    return;
  }
  const card = picker.closest<HTMLElement>(".person");
  if (card) memberSave(card, "");
}

// ---- the add form ----

function resetAddForm(): void {
  for (const id of ["member-name", "member-email", "member-password"]) byId<HTMLInputElement>(id).value = "";
  for (const box of byId("member-folders").querySelectorAll<HTMLInputElement>("input[type=checkbox]")) {
    box.checked = false;
  }
  setPicker(byId("role-pick"), "Collaborator");
  setPicker(byId("access-pick"), "files");
  setShown(byId("member-folders"), false);
}

function addPerson(event: Event): void {
  event.preventDefault();
  if (!insideShell()) return;
  const mode = byId("access-pick").dataset.value || "files";
  const ticked = tickedIds(byId("member-folders"));
  const password = byId<HTMLInputElement>("member-password").value.trim();
  if (mode === "pick" && ticked.length === 0) {
    showGroupError("Choose a folder");
    return;
  }
  if ([...password].length < MIN_PASSWORD) {
    showGroupError("Password needs 8 characters");
    return;
  }
  addPending = true;
  updateAddButton();
  const args = {
    id: "",
    name: byId<HTMLInputElement>("member-name").value,
    email: byId<HTMLInputElement>("member-email").value,
    role: byId("role-pick").dataset.value || "Collaborator",
    accessMode: mode,
    folderIds: mode === "pick" ? ticked : [],
    password,
  };
  memberRequest("save_member", args, {
    answered: resetAddForm,
    always: () => {
      addPending = false;
      updateAddButton();
    },
  });
}

function generateForForm(): void {
  const input = byId<HTMLInputElement>("member-password");
  input.value = generatePassword();
  input.focus();
}

export function wireGroupView(): void {
  fillPicker(byId("role-pick"), ROLE_OPTIONS, "Collaborator");
  fillPicker(byId("access-pick"), ACCESS_OPTIONS, "files");
  wirePickers(onPickerChoice);
  byId("group-form").addEventListener("submit", addPerson);
  byId("member-generate").addEventListener("click", generateForForm);
  byId("group-list").addEventListener("click", onCardClick);
  byId("group-list").addEventListener("change", onCardChange);
  renderSteps.group = renderGroup;
  renderSteps.passwordNote = renderPasswordNote;
}
