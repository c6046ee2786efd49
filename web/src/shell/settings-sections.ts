// The settings view's sections in navigation order, with their captions,
// tab texts (a dictionary key or a fixed text) and descriptions.
export const SETTINGS_SECTIONS = [
  "general",
  "models",
  "runtime",
  "hardware",
  "drivers",
  "storage",
  "privacy",
  "security",
  "server",
  "advanced",
] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

export interface SettingsSectionInfo {
  section: SettingsSection;
  caption?: string;
  tabKey?: string;
  tabText?: string;
  description: string;
}

export const SETTINGS_SECTION_INFO: readonly SettingsSectionInfo[] = [
  { section: "general", caption: "Espace de travail", tabKey: "settings.tab.general", description: "Les préférences de votre espace de travail." },
  { section: "models", tabKey: "settings.tab.models", description: "Rôles, contexte et souvenirs." },
  { section: "runtime", tabKey: "settings.tab.runtime", description: "Démarrage, mémoire et service d’exécution." },
  { section: "hardware", caption: "Cet ordinateur", tabKey: "settings.tab.hardware", description: "Mesures et budget mémoire." },
  { section: "drivers", tabKey: "settings.tab.drivers", description: "Consultez les pilotes et la compatibilité de vos cartes." },
  { section: "storage", tabKey: "settings.tab.storage", description: "Retrouvez vos fichiers et gérez leur emplacement." },
  { section: "privacy", caption: "Accès et services", tabText: "Confidentialité", description: "Travail local et rapports facultatifs." },
  { section: "security", tabText: "Agent", description: "Autonomie, accès Web et vérification." },
  { section: "server", tabKey: "settings.tab.server", description: "Configurez vos connexions et espaces de travail distants." },
  { section: "advanced", tabKey: "settings.tab.advanced", description: "Sauvegardes et origine du catalogue." },
];

export function normalizeSettingsSection(value: unknown): SettingsSection {
  return typeof value === "string" && (SETTINGS_SECTIONS as readonly string[]).includes(value)
    ? (value as SettingsSection)
    : "general";
}

export function settingsSectionDescription(section: SettingsSection): string {
  return SETTINGS_SECTION_INFO.find((info) => info.section === section)?.description ?? "";
}
