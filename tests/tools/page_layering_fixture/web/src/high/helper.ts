export const helper = "";
