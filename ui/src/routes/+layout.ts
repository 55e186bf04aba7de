// The page runs only inside the desktop program's web view: no server rendering, no prerendering.
export const ssr = false;
export const prerender = false;
