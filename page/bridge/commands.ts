// Generated from the core's command table (page/core/src/commands.cpp) by
// velmo_command_types; do not edit by hand.
import type { Id, Modals } from './snapshot'

/** Arguments of every command, by name. */
export interface Commands {
  toggleMenu: undefined
  setMenuOpen: { open: boolean }
  menuProgrammer: undefined
  menuRecordings: undefined
  reset: { levels: string[] }
  selectProfile: { index: number }
  getChannels: { force: boolean }
  setSearchChannel: { text: string }
  selectChannel: { index: number }
  selectDate: { iso: string }
  selectTime: { time: string }
  setFreeTime: { start?: string; end?: string }
  selectProgramme: { diffusion_id: Id }
  loadEarlier: undefined
  loadLater: undefined
  openMarges: undefined
  confirmMarges: undefined
  showTypeEnregistrement: undefined
  setTypeEnregistrement: { type: 'programme' | 'horaire' }
  changeMarge: { which: 'before' | 'after'; delta: number }
  setMarge: { which: 'before' | 'after'; minutes: number }
  editMarge: { which: 'before' | 'after'; edit: boolean }
  toggleRecurrence: { index: number }
  setSimilarAll: { selected: boolean }
  setSimilarDay: { day: string; selected: boolean }
  setSimilarProgram: { day: string; index: number; selected: boolean }
  beforeProgrammer: undefined
  retrySearch: undefined
  acceptQuota: undefined
  setNotificationDate: { date: string }
  setEmail: { email: string }
  notifyMe: undefined
  setCode: { code: string }
  validateCode: undefined
  closeSuccessReminder: undefined
  getOQEERecords: undefined
  toggleSelectedRecord: { index: number }
  removeRecords: undefined
  menuSeries: undefined
  closeSeries: undefined
  saveSeries: undefined
  deleteSeries: { id: string }
  importSeries: { text: string }
  exportSeries: undefined
  exportDamagedSeries: undefined
  forgetDamagedSeries: undefined
  seriesFileRead: { text: string; atStart: boolean; unsynced?: boolean }
  seriesFileFailed: { reason: string }
  setRenewalSchedule: { enabled: boolean; time: string }
  renewalScheduleRead: { state: unknown }
  renewalScheduleFailed: { reason: string }
  renewalScheduleTaken: { sequence: number }
  updateSeries: { id: string; margeBefore?: number; margeAfter?: number; tolerance?: number; paused?: boolean; endsOn?: string; keep?: number; newEpisodesOnly?: boolean }
  renewSeries: undefined
  bookRenewal: undefined
  dismissRenewal: undefined
  rebookMoved: { key: string }
  downloadCalendar: undefined
  downloadTaken: { sequence: number }
  openModal: { name: keyof Modals }
  closeModal: { name: keyof Modals }
}

export type CommandName = keyof Commands
export type CommandArgs<N extends CommandName> = Commands[N] extends undefined ? [] : [Commands[N]]
