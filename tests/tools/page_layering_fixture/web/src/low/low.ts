// Area: the lower area of the fixture page.
// May import: shell/.
import { shellWord } from "../shell/shell";

export const lowWord = `low over ${shellWord}`;
