// Which roles (agent, vision, front, fast) a model file serves, and the
// clearing of those roles when the file leaves the disk. The library's
// uninstall and the storage view share it. Paths are compared exactly:
// file names differ by case on this system and "\" is an ordinary
// character in a name, never a separator.
import { pageState } from "../shell/state";

export type ModelRole = "agent" | "vision" | "front" | "fast";

// The role model of each role, as the runtime settings hold them.
export interface RoleModels {
  agent: string;
  vision: string;
  front: string;
  fast: string;
}

export const ROLE_ORDER: readonly ModelRole[] = ["agent", "vision", "front", "fast"];

export const ROLE_LABELS: Readonly<Record<ModelRole, string>> = {
  agent: "Agent",
  vision: "Vision",
  front: "Discussion",
  fast: "Rapide",
};

// The page state's field for each role.
const ROLE_FIELDS = {
  agent: "codingModel",
  vision: "visionModel",
  front: "selectedModel",
  fast: "fastModel",
} as const satisfies Record<ModelRole, keyof typeof pageState>;

export function currentRoleModels(state: Pick<typeof pageState, (typeof ROLE_FIELDS)[ModelRole]> = pageState): RoleModels {
  return { agent: state.codingModel, vision: state.visionModel, front: state.selectedModel, fast: state.fastModel };
}

export function rolesUsingModel(path: string, roles: RoleModels = currentRoleModels()): ModelRole[] {
  if (path === "") return [];
  return ROLE_ORDER.filter((role) => roles[role] === path);
}

export function roleLabelList(roles: readonly ModelRole[]): string {
  return roles.map((role) => ROLE_LABELS[role]).join(", ");
}

// Empties every role whose model is one of `paths`; answers the roles
// cleared (nothing to save when none).
export function clearRolesUsing(
  paths: readonly string[],
  state: Pick<typeof pageState, (typeof ROLE_FIELDS)[ModelRole]> = pageState,
): ModelRole[] {
  const roles = currentRoleModels(state);
  const cleared = ROLE_ORDER.filter((role) => roles[role] !== "" && paths.includes(roles[role]));
  for (const role of cleared) state[ROLE_FIELDS[role]] = "";
  return cleared;
}
