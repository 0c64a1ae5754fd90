// Ends the run with one plain closing line ("browser: N passed, N failed, N skipped") that CI
// reads whatever the runner. Files that failed to load count as failed.
import type { Reporter } from 'vitest/reporters'

interface Task {
  type: string
  mode?: string
  result?: { state?: string }
  tasks?: Task[]
}

export default class SummaryReporter implements Reporter {
  onFinished(files: Task[] = [], errors: unknown[] = []) {
    let passed = 0
    let failed = errors.length
    let skipped = 0
    // Returns how many tests failed below the task; a suite or file that failed in a hook with
    // no failed test of its own counts as one failure.
    const visit = (task: Task): number => {
      if (task.type === 'test') {
        if (task.mode === 'skip' || task.mode === 'todo' || task.result?.state === 'skip') skipped++
        else if (task.result?.state === 'pass') passed++
        else {
          failed++
          return 1
        }
        return 0
      }
      const below = (task.tasks ?? []).reduce((n, t) => n + visit(t), 0)
      if (task.result?.state === 'fail' && below === 0) {
        failed++
        return 1
      }
      return below
    }
    files.forEach(visit)
    process.stdout.write(`browser: ${passed} passed, ${failed} failed, ${skipped} skipped\n`)
  }
}
