// Errors while the router loads or renders a node go to the console (the error page shows them).
import type { HandleClientError } from '@sveltejs/kit';

export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};
