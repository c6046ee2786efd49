// Area: the shell of the fixture page.
// May import: nothing.
import { word } from "./words";

export const shellWord = word;
