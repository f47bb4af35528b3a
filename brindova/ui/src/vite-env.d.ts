/// <reference types="vite/client" />
declare const __BRINDOVA_STATIC_BASE__: string;
