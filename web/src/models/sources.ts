// The "sources" feature: the download panels, the hub search and the
// Ollama panel, bound once to the document and registered with the shell.
import "../../styles/sources.css";
import { bindDownloads, refreshModelStore, startDownload } from "./downloads";
import { bindHubExplorer } from "./hub-explorer";
import { bindModelAcquire } from "./model-acquire";
import { registerFeature } from "../shell/page-functions";

bindDownloads();
bindHubExplorer();
bindModelAcquire();

registerFeature("sources", { refreshModelStore, startModelDownload: (repository: string, file: string) => startDownload(repository, file) });
