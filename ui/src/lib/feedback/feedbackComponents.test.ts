import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../engine/fakeBridge';
import CrashReportPanel from './CrashReportPanel.svelte';
import FeedbackForm from './FeedbackForm.svelte';

// Component set-up takes seconds on a busy machine; the default 5 s limit is too tight.
vi.setConfig({ testTimeout: 30_000 });

describe('CrashReportPanel', () => {
  it('a failed send offers a retry; a good one thanks', async () => {
    let ok = false;
    const fake = new FakeBridge()
      .on('plugin:app|version', '1.3.10')
      .on('plugin:os|platform', 'linux')
      .on('plugin:os|version', '6.1')
      .on('read_log_tail', 'opened /home/ann/set.wav')
      .on('send_crash_report', () => ok)
      .install();
    render(CrashReportPanel, { eventType: 'crashed' });
    await fireEvent.input(screen.getByPlaceholderText('What were you doing? (optional)'), {
      target: { value: 'mastering' },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Send report' }));
    await screen.findByText("Couldn't send - check your connection.");
    ok = true;
    await fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await screen.findByText('Report sent - thanks.');
    expect(fake.callsOf('send_crash_report').at(-1)).toEqual({
      eventType: 'crashed',
      version: '1.3.10',
      os: 'linux 6.1',
      log: 'opened ~/<redacted>.wav',
      note: 'mastering',
      email: '',
    });
    expect(fake.callsOf('read_log_tail')).toHaveLength(2);
  });
});

describe('FeedbackForm', () => {
  it('stays disabled until valid, then posts and calls onSubmit', async () => {
    const fetcher = vi.fn(async () => new Response(''));
    vi.stubGlobal('fetch', fetcher);
    const onSubmit = vi.fn();
    render(FeedbackForm, { build: 'v1.3.10', onSubmit });
    const submit = screen.getByRole('button', { name: 'Submit' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    await fireEvent.input(screen.getByLabelText(/Your email/), { target: { value: 'a@b.c' } });
    expect(submit.disabled).toBe(true);
    await fireEvent.input(screen.getByLabelText(/What music/), { target: { value: 'techno' } });
    expect(submit.disabled).toBe(false);
    await fireEvent.submit(submit.closest('form')!);
    expect(onSubmit).toHaveBeenCalled();
    await waitFor(() => expect(fetcher).toHaveBeenCalled());
    const [, init] = fetcher.mock.calls[0] as unknown as [string, RequestInit];
    expect(init.body).toBe('email=a%40b.c&genre=techno&daw=&source=&feedback=&build=v1.3.10&bot-field=');
    vi.unstubAllGlobals();
  });

  it('Escape closes', async () => {
    const onClose = vi.fn();
    render(FeedbackForm, { onClose });
    await fireEvent.keyDown(screen.getByLabelText(/DAW/), { key: 'Escape' });
    expect(onClose).toHaveBeenCalled();
  });
});
