// The composer's context choice as a user makes it: the context-use button
// of the chat view, then a size; settles once the model was reloaded with
// it (at once when the instance already holds it), and closes the popover
// again.
export async function chooseContext(page, size) {
  if (await page.isHidden("#contextUsagePopover")) await page.click("#contextUsageBtn");
  const step = page.locator(`#contextUsagePopover .context-choice-step[data-context-size="${size}"]`);
  await step.waitFor({ timeout: 60000 });
  // The model's instance holds that size already: nothing to reload.
  if ((await step.getAttribute("aria-pressed")) === "true") {
    await page.click("#contextUsageBtn");
    return;
  }
  await step.click();
  const reloaded = "Modèle rechargé. La conversation et sa mémoire sont conservées.";
  await page
    .waitForFunction((want) => document.querySelector("#contextUsagePopover .context-choice-status")?.textContent === want, reloaded, { timeout: 240000 })
    .catch(async () => {
      throw new Error(`the context choice: ${await page.textContent("#contextUsagePopover .context-choice-status").catch(() => "")}`);
    });
  if (!(await page.isHidden("#contextUsagePopover"))) await page.click("#contextUsageBtn");
}
