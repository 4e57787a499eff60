export const tag = 'module-ok';
