import { afterAll, describe, expect, it } from 'vitest';
import { closeBrowser, openPage } from './browser';

afterAll(closeBrowser);

describe('page boot', () => {
  it('shows the page title', async () => {
    const { page, close } = await openPage();
    await page.getByRole('heading', { name: 'Corvane' }).waitFor();
    expect(await page.title()).toBe('Corvane');
    await close();
  });
});
