// Area: the start of the fixture page.
// May import: shell/, low/, high/.
import { highWord } from "../high/high";
import { lowWord } from "../low/low";

export function start(): string {
  return `${lowWord} ${highWord}`;
}
