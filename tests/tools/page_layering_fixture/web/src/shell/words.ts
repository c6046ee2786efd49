export const word = "shell";
