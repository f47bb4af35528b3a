/** Address of a picture on the makers' static-content server. */
export function staticUrl(path: string): string {
  return __BRINDOVA_STATIC_BASE__ + path;
}
