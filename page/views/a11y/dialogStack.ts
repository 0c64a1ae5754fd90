// Which dialog a keyboard or a screen reader may use: only the one on top. Everything under it
// (the page, and the dialogs it covers) is inert, and focus moves into it when it comes up.
import { computed, nextTick, watch, type ComputedRef } from 'vue'
import { useCore } from '@bridge/useCore'
import type { Snapshot } from '@bridge/snapshot'

/** Element ids of the dialogs, bottom first: a later one covers the earlier ones. */
const stackOrder = [
  ['quota', 'modal-quota'],
  ['check_email', 'modal-check-email'],
  ['success_reminder', 'modal-success-reminder'],
  ['error', 'modal-error'],
  ['spinner', 'modal-spinner'],
  ['marges', 'modal-marges'],
  ['remove_records', 'modal-remove-records'],
  ['update', 'modal-update'],
] as const

type ModalName = (typeof stackOrder)[number][0]

export const failureDialogId = 'modal-failure'

function openIds(snapshot: Snapshot | null, failed: boolean): string[] {
  const ids: string[] = []
  if (snapshot) {
    for (const [name, id] of stackOrder) {
      if (snapshot.modals[name as ModalName]?.show) ids.push(id)
    }
  }
  if (failed) ids.push(failureDialogId)
  return ids
}

let topDialog: ComputedRef<string | null> | null = null

/** The id of the dialog on top, or null when none is open. */
export function useTopDialog(): ComputedRef<string | null> {
  const { snapshot, failure } = useCore()
  topDialog ??= computed(() => openIds(snapshot.value, failure.value !== null).at(-1) ?? null)
  return topDialog
}

const focusable = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])'

function canTakeFocus(element: Element | null): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    !element.closest('[inert]') &&
    !(element as HTMLButtonElement).disabled &&
    element.getClientRects().length > 0
  )
}

/**
 * Moves focus into the dialog that comes on top and, once the last one closes, gives it back to
 * where it was on the page (or to the main column when that control has gone).
 */
export function useDialogFocus(fallback: () => HTMLElement | null) {
  const top = useTopDialog()
  let pageFocus: HTMLElement | null = null
  // The control that opened the first dialog; a visit to the header meanwhile does not count.
  const remember = (event: FocusEvent) => {
    const target = event.target
    if (top.value === null && target instanceof HTMLElement && !target.closest('[role="dialog"]')) pageFocus = target
  }
  document.addEventListener('focusin', remember)

  watch(
    top,
    async (id, previous) => {
      if (id === previous) return
      if (previous === null) {
        const active = document.activeElement
        if (active instanceof HTMLElement && !active.closest('[role="dialog"]')) pageFocus = active
      }
      await nextTick()
      if (id) {
        const dialog = document.getElementById(id)
        if (!dialog || dialog.contains(document.activeElement)) return
        const first = Array.from(dialog.querySelectorAll(focusable)).find(canTakeFocus)
        const target = first ?? dialog.querySelector<HTMLElement>('[data-dialog-panel]') ?? dialog
        target.focus({ preventScroll: true })
        return
      }
      const back = canTakeFocus(pageFocus) ? pageFocus : fallback()
      back?.focus({ preventScroll: true })
    },
    { flush: 'post' },
  )
  return () => document.removeEventListener('focusin', remember)
}
