// Area: the higher area of the fixture page.
// May import: shell/, low/.
import { lowWord } from "../low/low";
import { helper } from "./helper";

export const highWord = `high over ${lowWord}${helper}`;
