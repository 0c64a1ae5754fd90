// While a dialog, the spinner or the menu is open the page behind must not scroll, and the
// reader must find it where it was afterwards. Clipping the document element (rather than a
// box one viewport high) keeps its scroll offset. The open menu hides the column, which
// shortens the document and clamps the offset to zero, so after the menu the offset is put
// back by hand; after a dialog it is left alone, since the page may have scrolled a card into
// view on purpose in the meantime.
import { computed, watch, type Ref } from 'vue'

export function useScrollLock(dialogOpen: Ref<boolean>, menuOpen: Ref<boolean>) {
  const locked = computed(() => dialogOpen.value || menuOpen.value)
  let saved = 0
  let menuSeen = false
  // Before the DOM changes: the offset is read while the column is still there.
  watch(
    [locked, menuOpen],
    ([now, menu], [before]) => {
      if (now && !before) {
        saved = window.scrollY
        menuSeen = false
        document.documentElement.style.overflow = 'hidden'
      }
      if (menu) menuSeen = true
    },
    { flush: 'pre' },
  )
  // After it: the column is back and tall enough to take the old offset.
  watch(
    locked,
    (now, before) => {
      if (now || !before) return
      document.documentElement.style.overflow = ''
      if (menuSeen) window.scrollTo({ top: saved, behavior: 'instant' })
    },
    { flush: 'post' },
  )
}
