// The generated page dictionary (the native catalog's JSON document), which
// the bundler resolves at build time.
declare module "@page-dictionary" {
  const catalog: Record<string, string>;
  export default catalog;
}
